// Schema answers within their bytes whose shape would cost gigabytes: a
// resource of millions of empty fields, capabilities or keys, millions of
// one-line resources, many resources of many fields. The program counts
// each kind as the answer is decoded and ends the run at the first element
// past its bound, in little memory; real schemas of many resources or of
// wide tables still run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hostile_server_run.h"
#include "platform/body_bounds.h"

namespace {

using e2e::contains;
using e2e::kMostMemoryKiB;

class SchemaShapes : public e2e::HugeAnswers {};

// A fault whose /schema answer is one JSON text as long as its bound of
// bytes allows: head, fill repeated, then tail, which closes the text well
// formed, as a server that means it sends it.
std::string wholeAnswer(const std::string& head, const std::string& fill, const std::string& tail) {
    const size_t repeats = (platform::kSchemaAnswerBytes - head.size() - tail.size()) / fill.size();
    const size_t bytes = head.size() + repeats * fill.size() + tail.size();
    // Line ends travel escaped in the fault's text.
    auto escaped = [](const std::string& text) {
        std::string out;
        for (char ch : text) out += ch == '\n' ? std::string("%0A") : std::string(1, ch);
        return out;
    };
    return "path=/schema&huge=" + std::to_string(bytes) + "&head=" + escaped(head) + "&body=" + escaped(fill) +
           "&tail=" + escaped(tail);
}

// One resource of 30000 empty fields on a line.
std::string resourceOfEmptyFields() {
    std::string r = R"({"table":"t","structure":[{})";
    for (int i = 1; i < 30000; ++i) r += ",{}";
    return r + "]}\n";
}

TEST_F(SchemaShapes, AnAnswerPastACountBoundEndsTheRun) {
    struct tc {
        std::string name;
        std::string fault;
        std::string message;
    };
    const tc cases[] = {
        {"one resource of 22 million empty fields", wholeAnswer(R"({"table":"t","structure":[{})", ",{}", "]}"),
         "schema resource 1 has more than 32768 fields"},
        {"one resource of 22 million empty capabilities",
         wholeAnswer(R"({"table":"t","capabilities":["")", R"(,"")", "]}"),
         "schema resource 1 has more than 1024 capabilities"},
        {"one resource of 22 million empty keys", wholeAnswer(R"({"table":"t","keys":["")", R"(,"")", "]}"),
         "schema resource 1 has more than 1024 keys"},
        {"4.8 million one-line resources", wholeAnswer("", "{\"table\":\"t\"}\n", ""),
         "the /schema answer has more than 131072 resources"},
        // Each resource within its own bounds, the schema past its total.
        {"resources of 30000 empty fields each", wholeAnswer("", resourceOfEmptyFields(), ""),
         "the /schema answer has more than 2097152 resources, fields, capabilities and keys in all"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        startServers({c.fault}, "");
        const e2e::processResult r = run();
        EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000) << r.out.substr(0, 2000);
        EXPECT_TRUE(contains(r.err + r.out, "error downloading schema: " + c.message + "\n"))
            << r.err.substr(0, 2000) << r.out.substr(0, 2000);
        EXPECT_FALSE(contains(r.out, "Starting")) << r.out.substr(0, 2000);
        EXPECT_LT(r.maxRSSKiB, kMostMemoryKiB);
    }
}

// A schema just within every bound, 62 resources of 32000 fields (nearly
// all the elements a schema may hold), is held at most twice while the run
// sets up: the schema's own copy is let go once the selected resources are
// known, and dropping unselected tables takes only their names. SQLite
// refuses tables that wide; the memory is what this shows.
TEST_F(SchemaShapes, ASchemaWithinItsBoundsIsNotHeldOverAndOver) {
    constexpr int kResources = 62, kFields = 32000;
    static_assert(kResources * (kFields + 1) <= platform::kSchemaElements);
    std::string resource = R"({"table":"t","structure":[{})";
    for (int i = 1; i < kFields; ++i) resource += ",{}";
    resource += "]}%0A";
    const size_t bytes = kResources * (resource.size() - 2);  // "%0A" sends one byte
    startServers({"path=/schema&huge=" + std::to_string(bytes) + "&body=" + resource}, "");
    const e2e::processResult r = run();
    EXPECT_TRUE(contains(r.out, "Starting " + std::to_string(kResources) + " jobs\n")) << r.err.substr(0, 2000)
                                                                                     << r.out.substr(0, 2000);
    // The resources take some 127 MB each time they are held.
    EXPECT_LT(r.maxRSSKiB, e2e::kMemoryPerByte * 300'000'000 / 1024);
}

// Real schemas far larger than usual: many resources of a hundred fields,
// and wide tables of long field names, are set up and filled. Setting up
// 2000 tables takes SQLite some 15 s here, and several times that while
// other tests run: the run has minutes.
TEST_F(SchemaShapes, LargeRealSchemasStillRun) {
    struct tc {
        int resources;
        int fields;
        size_t nameBytes;
    };
    for (const tc& c : {tc{2000, 100, 0}, tc{40, 1000, 200}}) {
        SCOPED_TRACE(std::to_string(c.resources) + " resources of " + std::to_string(c.fields) + " fields");
        nlohmann::json resources = nlohmann::json::array();
        for (int t = 0; t < c.resources; ++t) {
            nlohmann::json structure = nlohmann::json::array();
            for (int i = 0; i < c.fields; ++i) {
                std::string name = "f" + std::to_string(i) + "_";
                if (name.size() < c.nameBytes) name.resize(c.nameBytes, 'x');
                structure.push_back({{"name", name}, {"type", i == 0 ? "long" : "string"}});
            }
            const std::string key = structure[0]["name"], text = structure[c.fields - 1]["name"];
            resources.push_back({{"table", "t" + std::to_string(t)},
                                 {"structure", structure},
                                 {"keys", nlohmann::json::array({key})},
                                 {"records", nlohmann::json::array({{{key, 1}, {text, "last"}}})}});
        }
        const std::filesystem::path data = dir_ / "schema.json";
        std::ofstream(data) << nlohmann::json{{"resources", resources}}.dump();
        startServers({}, "", data.string());
        const e2e::processResult r = run("", std::chrono::minutes(3));
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000) << r.out.substr(0, 2000);
        EXPECT_TRUE(contains(r.out, "Starting " + std::to_string(c.resources) + " jobs\n")) << r.out.substr(0, 2000);
        EXPECT_TRUE(contains(r.out, "Completed successfully in ")) << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 2000));
    }
}

}  // namespace
