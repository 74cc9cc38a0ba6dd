#include "kestrum/config/settings.h"

#include <gtest/gtest.h>

#include <set>

#include "kestrum/config/config_parser.h"
#include "platform/text.h"

namespace kestrum {
namespace {

TEST(Settings, KeysAndLabels) {
    EXPECT_EQ(settings::downloadWorkers.key(), "kestrum.download-workers");
    EXPECT_EQ(settings::downloadWorkers.label(), "[kestrum] download-workers");
    EXPECT_EQ(settings::certificateIdentifier.label(), "[certificate] identifier");
    EXPECT_EQ(settings::resourcePageSize.key("orders"), "resource.orders.pagesize");
    EXPECT_EQ(settings::resourcePageSize.label("orders"), "[resource.orders] pagesize");

    EXPECT_EQ(findSetting("queue", "segment-max-bytes"), &settings::queueSegmentMaxBytes);
    EXPECT_EQ(findSetting("resource", "keep-existing-records"), &settings::resourceKeepExistingRecords);
    EXPECT_EQ(findSetting("resource", "schema-version"), nullptr);
    EXPECT_EQ(findSetting("kestrum", "workers"), nullptr);
    EXPECT_EQ(findSetting("kestrum", "Stage"), nullptr);
    EXPECT_TRUE(isFixedSection("certificate"));
    EXPECT_FALSE(isFixedSection("resource"));
}

// Every key once, in lower case as the store holds keys; every default
// passes the rule of its own kind, so that no unset key is refused.
TEST(Settings, EachKeyOnceWithADefaultItsKindAccepts) {
    configuration empty;
    empty.SetEnvironment({});
    std::set<std::string> keys;
    for (const setting* s : fixedSettings) {
        SCOPED_TRACE(s->key());
        EXPECT_TRUE(keys.insert(s->key()).second);
        EXPECT_EQ(s->key(), platform::ToLower(s->key()));
        switch (s->kind) {
            case settingKind::integer: {
                EXPECT_LE(s->min, s->max);
                auto n = parseConfigInt(empty, s->key(), s->defaultText, s->min, s->max);
                EXPECT_TRUE(n.ok()) << n.error().Message();
                break;
            }
            case settingKind::boolean: EXPECT_TRUE(parseConfigBool(empty, s->key(), s->defaultText).ok()); break;
            case settingKind::byteSize: EXPECT_TRUE(parseByteSize(s->defaultText).ok()); break;
            case settingKind::dateBound: EXPECT_TRUE(parseOptionalDate(s->defaultText).ok()); break;
            case settingKind::text:
            case settingKind::url: break;
        }
    }
    for (const setting* s : resourceSettings) {
        EXPECT_EQ(s->section, sections::resource);
        EXPECT_TRUE(s->defaultText.empty()) << s->name;
    }
}

}  // namespace
}  // namespace kestrum
