// Record parser benchmark: decoded stream records of mixed field types, one
// JSON object per line as a data server sends them, parsed into typed rows
// by one parser task while the calling thread takes the rows off the queue.
//
// Prints MB/s (10^6 bytes of decoded records) and records/s for 8, 10, 20
// and 30 fields, best of five runs, four ways: the whole ParseObjectStream
// road with the input in 64 KiB reads and the consumer taking records with
// ReceiveInto; the same with one line per read (as the termination record
// reader hands lines on); the same with Receive(), which gives up the reuse
// of record storage; the parse loop alone, without task and queue; and the
// parse loop behind the termination-record reader over a 4096-byte buffered
// reader, as the database side reads a decoded page (the records end with a
// termination record there); and that road with the page zstd-compressed
// and decoded on the way, the whole parser thread of the database side. The
// last line is the MB/s of the first road for 10 mixed fields. MB/s are of
// the decoded records on every road.
//
//   parser_bench [megabytes per run, default 64] [road: queue | lines | receive | loop | records | zstd]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <zstd.h>

#include "platform/bufio.h"
#include "platform/io.h"
#include "platform/text.h"
#include "platform/time.h"
#include "twc/content_encoding.h"
#include "twc/objp.h"
#include "twc/termination_reader.h"
#include "twc/types.h"

namespace {

using Clock = std::chrono::steady_clock;

// A reader over a text it does not own: reads of at most chunk bytes, or
// up to and including the next line feed when byLine is set.
class MemoryReader : public platform::io::Reader {
public:
    MemoryReader(const std::string& data, size_t chunk, bool byLine)
        : data_(data), chunk_(chunk), byLine_(byLine) {}
    platform::io::IOResult Read(char* buf, size_t len) override {
        if (len == 0) return {0, platform::Error()};
        if (pos_ == data_.size()) return {0, platform::io::ErrEOF};
        size_t n = std::min({len, chunk_, data_.size() - pos_});
        if (byLine_) {
            const void* nl = std::memchr(data_.data() + pos_, '\n', n);
            if (nl) n = static_cast<size_t>(static_cast<const char*>(nl) - (data_.data() + pos_)) + 1;
        }
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return {n, platform::Error()};
    }

private:
    const std::string& data_;
    size_t chunk_;
    bool byLine_;
    size_t pos_ = 0;
};

const char* kTypes[] = {"long", "string", "datetime", "integer", "double", "boolean", "string", "time", "text",
                        "datetime"};

twc::Resource resourceWith(int fields) {
    twc::Resource r;
    r.Table = "bench";
    for (int i = 0; i < fields; ++i) {
        r.Fields.push_back({platform::Sprintf("field_%02d", i), kTypes[i % 10]});
    }
    return r;
}

const char* kWords[] = {"Amsterdam", "Rotterdam", "Utrecht",   "Groningen", "Eindhoven",
                        "Tilburg",   "Almere",    "Breda",     "Nijmegen",  "Enschede",
                        "Haarlem",   "Arnhem",    "Zaanstad",  "Apeldoorn", "'s-Hertogenbosch"};

// One record per line, members in field order, a few nulls, numbers both as
// JSON numbers and as texts.
std::string generate(const twc::Resource& r, size_t targetBytes, size_t& records) {
    std::mt19937_64 rng(42);
    std::string out;
    out.reserve(targetBytes + 4096);
    records = 0;
    char tmp[128];
    while (out.size() < targetBytes) {
        out += '{';
        for (size_t i = 0; i < r.Fields.size(); ++i) {
            if (i > 0) out += ',';
            out += '"';
            out += r.Fields[i].Name.Raw();
            out += "\":";
            uint64_t x = rng();
            if (x % 20 == 0 && i > 0) {
                out += "null";
                continue;
            }
            const std::string& t = r.Fields[i].Type.Raw();
            if (t == "long") {
                std::snprintf(tmp, sizeof tmp, "%llu", static_cast<unsigned long long>(records * 7919 + x % 1000));
            } else if (t == "integer") {
                std::snprintf(tmp, sizeof tmp, x % 3 == 0 ? "\"%d\"" : "%d", static_cast<int>(x % 100000) - 5000);
            } else if (t == "double") {
                std::snprintf(tmp, sizeof tmp, "%.4f", static_cast<double>(x % 10000000) / 1000.0);
            } else if (t == "boolean") {
                std::snprintf(tmp, sizeof tmp, "%s", x % 2 ? "true" : "false");
            } else if (t == "datetime") {
                if (x % 4 == 0) {
                    std::snprintf(tmp, sizeof tmp, "\"20%02d-%02d-%02d\"", static_cast<int>(x % 25),
                                  static_cast<int>(x % 12 + 1), static_cast<int>(x % 28 + 1));
                } else {
                    std::snprintf(tmp, sizeof tmp, "\"20%02d-%02d-%02dT%02d:%02d:%02d.%03d+0%d:00\"",
                                  static_cast<int>(x % 25), static_cast<int>(x % 12 + 1),
                                  static_cast<int>(x % 28 + 1), static_cast<int>(x % 24),
                                  static_cast<int>(x / 7 % 60), static_cast<int>(x / 11 % 60),
                                  static_cast<int>(x / 13 % 1000), static_cast<int>(x % 3));
                }
            } else if (t == "time") {
                std::snprintf(tmp, sizeof tmp, "\"%02d:%02d:%02d\"", static_cast<int>(x % 24),
                              static_cast<int>(x / 7 % 60), static_cast<int>(x / 11 % 60));
            } else if (t == "text") {
                std::snprintf(tmp, sizeof tmp, "\"Levering %llu aan %s, status \\\"open\\\" \\u00e9\"",
                              static_cast<unsigned long long>(x % 100000), kWords[x % 15]);
            } else {
                std::snprintf(tmp, sizeof tmp, "\"%s %s\"", kWords[x % 15], kWords[(x >> 8) % 15]);
            }
            out += tmp;
        }
        out += "}\n";
        ++records;
    }
    return out;
}

struct Figures {
    double mbps = 0, rps = 0;
};

// The memory reader as a response body.
class MemoryBody : public platform::io::ReadCloser {
public:
    MemoryBody(const std::string& data, size_t chunk) : r_(data, chunk, false) {}
    platform::io::IOResult Read(char* buf, size_t len) override { return r_.Read(buf, len); }
    platform::Error Close() override { return platform::Error(); }

private:
    MemoryReader r_;
};

enum class Road { Whole, WholeByLine, WholeReceive, LoopOnly, LoopRecords, LoopZstd };

// The stream page's last line.
const std::string kTerminationRecord = "{\"$type\":\"metadata\",\"complete\":true}\n";

// The parse loop alone: every record, or the first failure ends the program.
void parseLoop(platform::io::Reader& reader, const twc::Resource& r, const platform::Zone& zone, size_t& records) {
    twc::objectParser parser(reader, &zone, r);
    twc::Object obj;
    for (;;) {
        bool got = false;
        platform::Error err = parser.next(obj, got);
        if (err) {
            std::fprintf(stderr, "parse failed: %s\n", err.Message().c_str());
            std::exit(1);
        }
        if (!got) break;
        ++records;
    }
}

double runOnce(const std::string& data, const twc::Resource& r, const platform::Zone& zone, Road road,
               size_t& records) {
    records = 0;
    MemoryReader reader(data, 64 * 1024, road == Road::WholeByLine);
    auto start = Clock::now();
    if (road == Road::LoopZstd) {
        std::unique_ptr<platform::io::ReadCloser> body = std::make_unique<MemoryBody>(data, 64 * 1024);
        auto decoded = twc::DecodeStream(body, "zstd");
        if (!decoded.ok()) std::exit(1);
        platform::io::BufferedReader buffered(*decoded.value(), 4096);
        twc::TerminationRecordReader lines(buffered);
        parseLoop(lines, r, zone, records);
        if (lines.NextCursor() != "") std::exit(1);
    } else if (road == Road::LoopOnly) {
        parseLoop(reader, r, zone, records);
    } else if (road == Road::LoopRecords) {
        platform::io::BufferedReader buffered(reader, 4096);
        twc::TerminationRecordReader lines(buffered);
        parseLoop(lines, r, zone, records);
        if (lines.NextCursor() != "") std::exit(1);
    } else {
        twc::ParseResult parse = twc::ParseObjectStream(reader, zone, r);
        auto check = [&](const twc::Object& obj) {
            if (!obj.Errors.empty()) {
                std::fprintf(stderr, "record error: %s\n", obj.Errors[0].Message().c_str());
                std::exit(1);
            }
            ++records;
        };
        if (road == Road::WholeReceive) {
            while (auto obj = parse.Objects->Receive()) check(*obj);
        } else {
            twc::Object obj;
            while (parse.Objects->ReceiveInto(obj)) check(obj);
        }
        if (platform::Error err = parse.Wait()) {
            std::fprintf(stderr, "parse failed: %s\n", err.Message().c_str());
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Figures measure(const std::string& data, size_t decodedBytes, const twc::Resource& r, const platform::Zone& zone,
                Road road) {
    double best = 1e30;
    size_t records = 0;
    for (int i = 0; i < 5; ++i) best = std::min(best, runOnce(data, r, zone, road, records));
    return {static_cast<double>(decodedBytes) / 1e6 / best, static_cast<double>(records) / best};
}

// The page as a data server sends it zstd-compressed (level 3, its default).
std::string compress(const std::string& page) {
    std::string out(ZSTD_compressBound(page.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), page.data(), page.size(), 3);
    if (ZSTD_isError(n)) std::exit(1);
    out.resize(n);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 64;
    if (mb == 0) mb = 64;
    auto zone = platform::Zone::Load("Europe/Amsterdam");
    platform::Zone z = zone.ok() ? zone.value() : platform::Zone::UTC();
    std::printf("record parser benchmark: %u cores, 1 parser thread, %zu MB of records per run, best of 5\n",
                std::thread::hardware_concurrency(), mb);
    std::printf("%-7s %-13s %-16s %10s %14s\n", "fields", "bytes/record", "road", "MB/s", "records/s");
    std::string only = argc > 2 ? argv[2] : "";
    double headline = 0;
    for (int fields : {8, 10, 20, 30}) {
        twc::Resource r = resourceWith(fields);
        size_t records = 0;
        std::string data = generate(r, mb * 1000 * 1000, records);
        bool paged = only.empty() || only == "records" || only == "zstd";
        std::string page = paged ? data + kTerminationRecord : std::string();
        std::string packed = only.empty() || only == "zstd" ? compress(page) : std::string();
        double perRecord = static_cast<double>(data.size()) / static_cast<double>(records);
        struct {
            Road road;
            const char* name;
            const char* key;
        } roads[] = {{Road::Whole, "queue, 64KiB", "queue"},
                     {Road::WholeByLine, "queue, lines", "lines"},
                     {Road::WholeReceive, "queue, Receive()", "receive"},
                     {Road::LoopOnly, "loop only", "loop"},
                     {Road::LoopRecords, "loop, term.rec.", "records"},
                     {Road::LoopZstd, "loop, zstd page", "zstd"}};
        for (const auto& rd : roads) {
            if (!only.empty() && only != rd.key) continue;
            const std::string& in = rd.road == Road::LoopZstd ? packed : rd.road == Road::LoopRecords ? page : data;
            Figures f = measure(in, data.size(), r, z, rd.road);
            std::printf("%-7d %-13.0f %-16s %10.1f %14.0f\n", fields, perRecord, rd.name, f.mbps, f.rps);
            if (fields == 10 && rd.road == Road::Whole) headline = f.mbps;
        }
    }
    if (!only.empty() && only != "queue") return 0;
    std::printf("10 mixed fields, ParseObjectStream with its queue, 64 KiB reads:\n");
    std::printf("%.1f MB/s\n", headline);
    return 0;
}
