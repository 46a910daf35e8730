// Metadata reading: throughput on a metadata-like document from JSON and
// YAML text, and the refusals that must stay cheap (an alias bomb, an alias
// fan-out over a large anchor, a document over the size cap, deep nesting).
// Each refusal runs in a child process so that its peak RSS is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <string>

#include "corvane/metadata/document/json_text.h"
#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/document/test_schema.h"
#include "corvane/metadata/document/yaml_text.h"

using namespace corvane::metadata;
using namespace corvane::metadata::test_schema;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A document shaped like inference metadata: many small records with
// strings, numbers, enumerations, tagged values, lists and maps.
void make_documents(std::size_t target, std::string& json, std::string& yaml) {
  // Both texts grow side by side with the same records, so the two readers are timed on equal
  // content. The root object and its settings open here, and the trailing comma lets the next
  // section follow directly.
  json = R"({"name":"bench-model","settings":{"temperature":0.7,"top_k":40,"greedy":false,"mode":"exact"},)";
  yaml = "name: bench-model\nsettings:\n  temperature: 0.7\n  top_k: 40\n  greedy: false\n  mode: exact\n";
  json += R"("labels":{)";
  yaml += "labels:\n";
  for (int k = 0; k < 200; ++k) {
    // The comma goes before each entry but the first, so no trailing comma is left: k = 0 adds
    // "label_0":"value 0" and k = 1 adds a comma and then its pair. The std::string is needed
    // because two character pointers can't be joined with +.
    json += (k ? "," : "") + std::string("\"label_") + std::to_string(k) + "\":\"value " + std::to_string(k) + "\"";
    yaml += "  label_" + std::to_string(k) + ": value " + std::to_string(k) + "\n";
  }
  json += R"(},"layouts":[)";
  yaml += "layouts:\n";
  for (int k = 0; k < 200; ++k) {
    json += (k ? "," : "") + std::string(R"({"kind":"request_aligned","axis":)") + std::to_string(k % 4) +
            R"(,"pad":true,"names":["past_key_values.)" + std::to_string(k) + R"(.key","present.)" +
            std::to_string(k) + R"(.value"]})";
    // The same record in YAML's block style with a flow list for the names; for k = 5 the axis is
    // 5 % 4 = 1, as in the JSON.
    yaml += "  - kind: request_aligned\n    axis: " + std::to_string(k % 4) + "\n    pad: true\n    names: [past_key_values." +
            std::to_string(k) + ".key, present." + std::to_string(k) + ".value]\n";
  }
  json += R"(],"bindings":[)";
  yaml += "bindings:\n";
  // Only the JSON length is tested, before each record, so target is a floor that the last record
  // may overshoot. The YAML gets the same number of records, whatever its own length.
  for (int k = 0; json.size() < target; ++k) {
    std::string i = std::to_string(k);
    json += (k ? "," : "") + std::string(R"({"source":"component_)") + i + R"(.output","name":"port_)" + i +
            R"(","count":)" + std::to_string(k % 1000) + R"(,"scale":0.125,"note":"binding number )" + i + "\"}";
    yaml += "  - source: component_" + i + ".output\n    name: port_" + i + "\n    count: " + std::to_string(k % 1000) +
            "\n    scale: 0.125\n    note: binding number " + i + "\n";
  }
  // Closes the bindings array and the root object. The YAML needs no counterpart, since its
  // indentation ends the blocks.
  json += "]}";
}

// Best of several rounds of about a second each, so that a busy machine
// shows less in the figure.
template <class F>
double best_seconds(F once) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    int reps = 0;
    auto t0 = Clock::now();
    double elapsed = 0;
    // A round goes on until 0.3 s have passed and at least three calls are done: a 40 ms call runs
    // 8 times, a 200 ms call 3 times.
    while (elapsed < 0.3 || reps < 3) {
      once();
      ++reps;
      elapsed = seconds_since(t0);
    }
    // Each round yields its mean time per call, and the lowest mean is kept.
    best = std::min(best, elapsed / reps);
  }
  return best;
}

// Reads the text once untimed, so that a document that doesn't read prints its error instead of a
// figure.
void throughput(const char* label, const std::string& text, bool yaml) {
  auto first = yaml ? read_yaml_text(text, kRoot) : read_json_text(text, kRoot);
  if (!first) {
    std::printf("%s: FAILED %s\n", label, first.error().text().c_str());
    return;
  }
  // The lambda returns the result and the caller drops it at once, so the time covers freeing the
  // records as well as building them.
  double total = best_seconds([&] { return yaml ? read_yaml_text(text, kRoot) : read_json_text(text, kRoot); });
  // Times the untyped load alone, for its share of the full read: 12 ms of a 20 ms read prints as
  // 60.0%.
  double load = best_seconds([&] { return yaml ? load_yaml_text(text) : load_json_text(text); });
  std::printf("%-34s %6.2f MB  %7.3f ms/read  %7.1f MB/s  (tree %5.1f%% of it)\n", label, text.size() / 1e6,
              total * 1e3, text.size() / 1e6 / total, 100.0 * load / total);
}

// Runs `body` in a child; prints the time of the read itself (the body
// restarts the clock once its input is built) and the child's peak RSS,
// which includes the input.
void isolated(const char* label, const std::function<std::string(Clock::time_point&)>& body) {
  // Pending output is written before the fork, or the child would start with a copy of it in its
  // own buffer.
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // A default start for bodies that don't reset the clock; the others assign t0 through the
    // reference once their input is ready.
    auto t0 = Clock::now();
    std::string outcome = body(t0);
    // Seconds, a tab, then the outcome. The parent splits at the first tab, so the number has to
    // come first.
    std::string line = std::to_string(seconds_since(t0)) + "\t" + outcome;
    ssize_t w = write(fds[1], line.data(), line.size());
    (void)w;
    // Leaves without running static destructors or flushing stdio, which belong to the parent's
    // copy of the program.
    _exit(0);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file
  // after the child exits.
  close(fds[1]);
  std::string got;
  char buf[4096];
  // Drains the pipe before waiting, so a child with a long message can't block on a full pipe
  // while the parent waits for it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  // wait4 gives the usage of this one child, whereas RUSAGE_CHILDREN would give the largest of all
  // children so far.
  wait4(pid, &status, 0, &ru);
  auto tab = got.find('\t');
  // A child that died before writing leaves no tab: the time becomes -1 and prints as -1000.000
  // ms.
  double secs = tab == std::string::npos ? -1 : std::stod(got.substr(0, tab));
  std::string outcome = tab == std::string::npos ? got : got.substr(tab + 1);
  if (outcome.size() > 90) outcome = outcome.substr(0, 87) + "...";
  // Linux gives ru_maxrss in KiB, hence the division by 1024.
  std::printf("%-34s %9.3f ms  peak RSS %7.1f MB  -> %s\n", label, secs * 1e3, ru.ru_maxrss / 1024.0,
              outcome.c_str());
}

std::string outcome(const tl::expected<Value, ReadError>& r) { return r ? "read" : r.error().text(); }

void refusals();

}  // namespace

int main(int argc, char** argv) {
  const bool only_throughput = argc > 1 && std::string(argv[1]) == "throughput";
  // Runs before the large documents are built: a forked child starts with the parent's resident
  // pages, which would raise each peak RSS.
  if (!only_throughput) refusals();
  std::string json, yaml;
  make_documents(1u << 20, json, yaml);
  std::printf("throughput, metadata-like document:\n");
  throughput("json text, read into records", json, false);
  throughput("yaml text, read into records", yaml, true);
  return 0;
}

namespace {
void refusals() {
  std::printf("refusals (each in its own process):\n");
  // The floor for the other rows: what the process itself and a one-field document cost.
  isolated("baseline (empty document)", [](Clock::time_point&) { return outcome(read_yaml_text("name: n\n", kRoot)); });
  isolated("yaml alias bomb (10^9 expansions)", [](Clock::time_point& t0) {
    std::string doc = "name: n\nsettings:\n  a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    std::string prev = "a";
    // Anchor a holds 10 scalars and each of the eight levels b to i lists the previous one ten
    // times, so i stands for 10^9 scalars in a text of a few hundred bytes.
    for (char c = 'b'; c <= 'i'; ++c) {
      doc += std::string("  ") + c + ": &" + c + " [";
      for (int k = 0; k < 10; ++k) doc += (k ? ", *" : "*") + prev;
      doc += "]\n";
      prev = std::string(1, c);
    }
    t0 = Clock::now();
    return outcome(read_yaml_text(doc, kRoot));
  });
  // A single level of aliasing: 200,000 references to a list of 200,000 make 4 x 10^10 elements if
  // copied, from about 1 MB of text.
  isolated("yaml alias fan-out (200k x 200k)", [](Clock::time_point& t0) {
    std::string doc = "name: n\nsettings:\n  a: &a [";
    for (int k = 0; k < 200000; ++k) doc += k ? ",1" : "1";
    doc += "]\n  b: [";
    for (int k = 0; k < 200000; ++k) doc += k ? ",*a" : "*a";
    doc += "]\n";
    t0 = Clock::now();
    return outcome(read_yaml_text(doc, kRoot));
  });
  isolated("json 100 MB document", [](Clock::time_point& t0) {
    static std::string doc(100u << 20, ' ');  // static: its release is not timed
    doc.front() = '{';
    doc.back() = '}';
    t0 = Clock::now();
    return outcome(read_json_text(doc, kRoot));
  });
  isolated("yaml 100 MB document", [](Clock::time_point& t0) {
    static std::string doc(100u << 20, '#');
    t0 = Clock::now();
    return outcome(read_yaml_text(doc, kRoot));
  });
  // The two million brackets are far smaller than the 15 MB case below, so this input tests depth
  // and not size.
  isolated("yaml nested 1M levels (2 MB)", [](Clock::time_point& t0) {
    std::string doc = "name: n\nsettings: {x: " + std::string(1000000, '[') + std::string(1000000, ']') + "}\n";
    t0 = Clock::now();
    return outcome(read_yaml_text(doc, kRoot));
  });
  isolated("json nested 1M levels (2 MB)", [](Clock::time_point& t0) {
    std::string doc = R"({"name":"n","settings":{"x":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}}";
    t0 = Clock::now();
    return outcome(read_json_text(doc, kRoot));
  });
  isolated("json 15 MB document (under the cap)", [](Clock::time_point& t0) {
    std::string doc = R"({"name":"n","settings":{"skip":[)";
    while (doc.size() < (15u << 20)) doc += "\"abcdefghijklmnopqrstuvwxyz\",";
    // The final 1 follows the last string's comma, which keeps the array valid JSON.
    doc += "1]}}";
    t0 = Clock::now();
    return outcome(read_json_text(doc, kRoot));
  });
  std::printf("\n");
}
}  // namespace
