/*
 * OutsideText's shown form comes from ShowOutside, and streaming prints that same form.
 */
#include "platform/outside_text.h"

#include <ostream>

namespace platform {

std::string OutsideText::String() const { return ShowOutside(raw_); }

std::ostream& operator<<(std::ostream& os, const OutsideText& t) { return os << t.String(); }

}  // namespace platform
