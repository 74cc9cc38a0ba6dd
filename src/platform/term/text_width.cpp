#include "platform/term/text_width.h"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "platform/utf8.h"

namespace platform::term {

namespace {

constexpr char32_t kEmojiPresentationSelector = 0xFE0F;

int runeColumns(char32_t r) { return std::max(utf8proc_charwidth(static_cast<utf8proc_int32_t>(r)), 0); }

// A text taken one grapheme cluster at a time. The break state runs through
// the whole text: whether two regional indicators or two emoji joined by
// U+200D belong together depends on what came before them.
class clusterReader {
public:
    explicit clusterReader(std::string_view s) : rest_(s) {
        if (!rest_.empty()) next_ = DecodeRune(rest_);
    }

    // The next cluster and the columns it takes; false at the end.
    bool Next(std::string_view* cluster, int* columns) {
        if (rest_.empty()) return false;
        size_t size = 0;
        int width = 0;
        bool emojiPresentation = false;
        for (;;) {
            auto [r, n] = next_;
            width += runeColumns(r);
            emojiPresentation = emojiPresentation || r == kEmojiPresentationSelector;
            size += n;
            if (size >= rest_.size()) break;
            next_ = DecodeRune(rest_.substr(size));
            if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(r),
                                                 static_cast<utf8proc_int32_t>(next_.first), &state_)) {
                break;
            }
        }
        *cluster = rest_.substr(0, size);
        *columns = emojiPresentation ? std::max(width, 2) : width;
        rest_.remove_prefix(size);
        return true;
    }

private:
    std::string_view rest_;
    // The first code point of rest_ and its length. An invalid byte decodes
    // as U+FFFD, one byte long, which the terminal shows in its place.
    std::pair<char32_t, size_t> next_{0, 0};
    utf8proc_int32_t state_ = 0;
};

}  // namespace

int TextWidth(std::string_view s) {
    int width = 0;
    clusterReader clusters(s);
    std::string_view cluster;
    int columns;
    while (clusters.Next(&cluster, &columns)) width += columns;
    return width;
}

std::string CutToWidth(std::string_view s, int width) {
    if (width <= 0) return "";
    if (TextWidth(s) <= width) return std::string(s);
    std::string out;
    int used = 0;
    clusterReader clusters(s);
    std::string_view cluster;
    int columns;
    while (clusters.Next(&cluster, &columns) && used + columns <= width - 1) {
        out += cluster;
        used += columns;
    }
    out += "…";
    return out;
}

int RowsTaken(std::string_view line, int columns) {
    if (columns <= 0) return 1;
    int rows = 1;
    int column = 0;
    clusterReader clusters(line);
    std::string_view cluster;
    int width;
    while (clusters.Next(&cluster, &width)) {
        if (cluster.back() == '\n') {
            ++rows;
            column = 0;
            continue;
        }
        if (width == 0) continue;
        // The terminal wraps only when the next character comes: a line that
        // ends in the last column leaves the cursor there, and its line end
        // moves to the next row alone.
        if (column > 0 && column + width > columns) {
            ++rows;
            column = 0;
        }
        column += width;
    }
    return rows;
}

}  // namespace platform::term
