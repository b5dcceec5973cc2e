// Cross-checks the parser against an independent one: Debian's python3-hl7
// reads the same messages, and both trees must agree on every segment,
// field, repetition, component and sub-component; the broker's own form of
// each message must agree with the tree.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/testing/test_support.hpp"
#include "roundtrip_check.hpp"
#include "zendra/parser/message.hpp"

namespace zendra {
namespace {

namespace fs = std::filesystem;

// Small messages written for this test: standard encoding characters, CR
// between segments, every level of nesting, empty pieces at each level,
// escape sequences and non-ASCII text.
const std::vector<std::string> kSamples = {
    "MSH|^~\\&|ADMIT|WARD3|BROKER|HOSP|20240301083000||ADT^A01^ADT_A01|MSG0001|P|2.5\r"
    "EVN|A01|20240301083000\r"
    "PID|1||100234^^^HOSP^MR~55501^^^STATE^SS||MUSTER^ERIKA^M^^DR||19700412|F|||Hauptstr. 1^^Berlin^^10115^DE\r"
    "PV1|1|I|W3^301^B^HOSP||||1234^HOUSE^GREGORY",
    "MSH|^~\\&|LAB|MAIN|EHR|HOSP|20240302101500||ORU^R01|LAB-77|P|2.5.1\r"
    "PID|1||900^^^LAB||ROE^RICHARD\r"
    "OBR|1|ORD1|FIL1|GLU^Glucose^L|||20240302094500\r"
    "OBX|1|NM|GLU^Glucose^L||5.4|mmol/L^millimole per litre^UCUM|3.9-5.8|N|||F\r"
    "OBX|2|ST|NOTE^Comment||fasting \\T\\ rested&calm~second||||||F\r"
    "NTE|1||caf\xc3\xa9 \xe2\x82\xac \\F\\ \\S\\ \\E\\",
    "MSH|^~\\&|A|B|C|D|20240303000000||ACK|X1|T|2.3\r"
    "MSA|AA|X0|\r"
    "ZZZ|~|^|&|~~^^&&|a~b^c&d&||\r"
    "ZZ1",
};

// Prints one JSON array of messages, each nested as segments, fields, repetitions, components and
// sub-component strings. The library hands back a shallower value where a level has nothing to
// split, so each helper wraps a plain string up to full depth: a field read as 'ADMIT' becomes
// [[['ADMIT']]]. Without that the comparison would fail on shape rather than content. Files are
// opened as bytes because Python's text mode would turn the CR separators into line feeds.
constexpr char kNormaliser[] = R"PY(
import json, sys
import hl7

def component(c):
    if isinstance(c, str):
        return [c]
    return [str(s) for s in c]

def repetition(r):
    if isinstance(r, str):
        return [[r]]
    if type(r).__name__ == 'Component':
        return [component(r)]
    return [component(c) for c in r]

def field(f):
    if isinstance(f, str):
        return [[[f]]]
    if all(isinstance(x, str) for x in f):
        assert len(f) == 1, f
        return [[[f[0]]]]
    return [repetition(r) for r in f]

out = []
for path in sys.argv[1:]:
    with open(path, 'rb') as handle:
        message = hl7.parse(handle.read().decode('utf-8'))
    out.append([[field(f) for f in segment] for segment in message])
print(json.dumps(out))
)PY";

// Nests arrays to the same depth as the script's output, down to a list of sub-component strings.
// Each level starts as an explicit array, because a default JSON value is null and an empty level
// would then not equal [].
nlohmann::json tree_of(const Hl7Segment& segment) {
  nlohmann::json fields = nlohmann::json::array();
  for (const Hl7Field& f : segment.fields) {
    nlohmann::json reps = nlohmann::json::array();
    for (const Hl7Repetition& r : f.repetitions) {
      nlohmann::json comps = nlohmann::json::array();
      for (const Hl7Component& c : r) comps.push_back(c.subcomponents);
      reps.push_back(comps);
    }
    fields.push_back(reps);
  }
  return fields;
}

nlohmann::json tree_of(const Hl7Message& message) {
  // The header is stored apart from the other segments, so it goes in front here, where the other
  // reader has MSH as its first segment.
  nlohmann::json segments = nlohmann::json::array({tree_of(message.header)});
  for (const Hl7Segment& s : message.segments) segments.push_back(tree_of(s));
  return segments;
}

// The full path is preferred because another python3 earlier on the PATH may not see the module
// Debian installs.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

TEST(Hl7OracleTest, AgreesWithPythonHl7OnEveryLevel) {
  platform::testing::TempDir temp;
  const fs::path& dir = temp.path();

  std::ofstream(dir / "normalise.py") << kNormaliser;
  std::string command = "HOME=" + dir.string() + " XDG_CONFIG_HOME=" + dir.string() + " " + python() + " " +
                        (dir / "normalise.py").string();
  for (std::size_t i = 0; i < kSamples.size(); ++i) {
    fs::path file = dir / ("sample" + std::to_string(i) + ".hl7");
    // The unnamed stream closes at the end of the statement, so the bytes are written out before
    // the script runs.
    std::ofstream(file, std::ios::binary) << kSamples[i];
    command += " " + file.string();
  }
  // Errors join the same stream, so a Python traceback makes the JSON unreadable and ends up in
  // the assertion message.
  command += " 2>&1";

  std::string output;
  {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) output.append(buffer.data(), n);
  }

  // The false argument gives a discarded value on bad JSON instead of throwing.
  nlohmann::json theirs = nlohmann::json::parse(output, nullptr, false);
  ASSERT_FALSE(theirs.is_discarded()) << "python3-hl7 (from scripts/setup.sh) did not answer: " << output;
  ASSERT_EQ(theirs.size(), kSamples.size());
  for (std::size_t i = 0; i < kSamples.size(); ++i) {
    // Every sample fills MSH-10; an empty one would get a random UUID here and differ from both
    // the other tree and the input.
    auto ours = Hl7Message::parse(kSamples[i]);
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    EXPECT_EQ(tree_of(*ours), theirs[i]) << "sample " << i;
    EXPECT_EQ(ours->encode(), kSamples[i]) << "sample " << i;
    // The broker's own form of the message reads as the tree does.
    EXPECT_EQ(testing::message_text_failure(kSamples[i]), "") << "sample " << i;
  }
}

}  // namespace
}  // namespace zendra
