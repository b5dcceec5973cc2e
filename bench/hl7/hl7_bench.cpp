// Parse and encode throughput of the HL7 message model on a typical small
// admission message (about 1 KiB) and a large result message (about 1 MiB).
// Prints bytes per second and a plain "MB/s" counter (10^6 bytes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "common/random.hpp"
#include "zendra/parser/message.hpp"

namespace {

// Builds two HL7 texts once, before main runs, and times parsing, encoding and the two together on
// each. The three benchmark bodies take the text by reference and end in a shared reporting step
// that turns the iteration count and input size into rates. Main prints the text sizes, then hands
// control to the benchmark library, which runs the cases registered at namespace scope.
std::string adt_message() {
  std::string m =
      "MSH|^~\\&|ADMIT|WARD3|BROKER|HOSP|20240301083000||ADT^A01^ADT_A01|MSG0001|P|2.5\r"
      "EVN|A01|20240301083000|||1234^HOUSE^GREGORY\r"
      "PID|1||100234^^^HOSP^MR~55501^^^STATE^SS||MUSTER^ERIKA^M^^DR||19700412|F|||"
      "Hauptstr. 1^^Berlin^^10115^DE||030-1234567|030-7654321||M||ACC100234\r"
      "NK1|1|MUSTER^MAX|SPO^Spouse|Hauptstr. 1^^Berlin^^10115^DE|030-1234567\r"
      "PV1|1|I|W3^301^B^HOSP||||1234^HOUSE^GREGORY|||MED||||1|||1234^HOUSE^GREGORY|IN||||||||||||||||||||"
      "HOSP|||||20240301083000\r"
      "PV2|||CHEST PAIN^Chest pain\r"
      "AL1|1|DA|PCN^Penicillin^L|SV|Rash~Hives\r"
      "DG1|1||I20.0^Unstable angina^I10||20240301|A\r";
  for (int i = 1; m.size() <= 1024; ++i) {
    m += "OBX|" + std::to_string(i) + "|NM|8867-4^Heart rate^LN||72|/min^beats per minute^UCUM|60-100|N|||F\r";
  }
  // Drops the final segment's trailing CR. The loop stops at 1025 bytes or more, so at least 1024
  // remain.
  m.pop_back();
  return m;
}

std::string oru_message() {
  std::string m =
      "MSH|^~\\&|LAB|MAIN|EHR|HOSP|20240302101500||ORU^R01^ORU_R01|LAB-77|P|2.5.1\r"
      "PID|1||900^^^LAB^MR||ROE^RICHARD||19650101|M\r"
      "OBR|1|ORD1|FIL1|24323-8^Comprehensive metabolic panel^LN|||20240302094500\r";
  for (int i = 1; m.size() <= (1u << 20); ++i) {
    // The value cycles through 70 to 129: segment 1 carries 71, segment 59 carries 129 and segment
    // 60 starts again at 70.
    m += "OBX|" + std::to_string(i) + "|NM|2345-7^Glucose [Mass/volume] in Serum or Plasma^LN||" +
         std::to_string(70 + i % 60) +
         "|mg/dL^milligram per deciliter^UCUM|70-99|N|||F|||20240302100000|LAB^Main lab&HOSP\r";
  }
  m.pop_back();
  return m;
}

// Call it after the timing loop, when the iteration count is final. kIsRate makes the library
// divide the total by elapsed time.
void report(benchmark::State& state, std::size_t bytes) {
  auto total = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["MB/s"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
}

void parse_and_encode(benchmark::State& state, const std::string& text) {
  common::SeededRandom random(1);
  for (auto _ : state) {
    // The message and its encoded string are destroyed inside the loop, so freeing them is timed
    // too.
    auto message = zendra::Hl7Message::parse(text, random);
    std::string encoded = message->encode();
    benchmark::DoNotOptimize(encoded.data());
  }
  report(state, text.size());
}

void parse_only(benchmark::State& state, const std::string& text) {
  common::SeededRandom random(1);
  for (auto _ : state) {
    auto message = zendra::Hl7Message::parse(text, random);
    benchmark::DoNotOptimize(message->segments.data());
  }
  report(state, text.size());
}

void encode_only(benchmark::State& state, const std::string& text) {
  // Parsed once outside the loop, so only encoding is timed.
  auto message = zendra::Hl7Message::parse(text);
  for (auto _ : state) {
    std::string encoded = message->encode();
    benchmark::DoNotOptimize(encoded.data());
  }
  // Counts input bytes, not encoded ones, so the rate compares directly with the parsing cases.
  report(state, text.size());
}

const std::string kAdt = adt_message();
const std::string kOru = oru_message();

BENCHMARK_CAPTURE(parse_and_encode, adt_1KiB, kAdt);
BENCHMARK_CAPTURE(parse_and_encode, oru_1MiB, kOru);
BENCHMARK_CAPTURE(parse_only, adt_1KiB, kAdt);
BENCHMARK_CAPTURE(parse_only, oru_1MiB, kOru);
BENCHMARK_CAPTURE(encode_only, adt_1KiB, kAdt);
BENCHMARK_CAPTURE(encode_only, oru_1MiB, kOru);

}  // namespace

int main(int argc, char** argv) {
  std::printf("ADT message: %zu bytes; ORU message: %zu bytes\n", kAdt.size(), kOru.size());
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so whatever is left is
  // unrecognized and ends the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
