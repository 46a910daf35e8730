// The C++ side of the differential check: same input and output format as
// the Rust reference (src/main.rs), read with the metadata reader.
#include <iostream>
#include <iterator>
#include <string>

#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/document/test_schema.h"

using namespace corvane::metadata;

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const std::string sep = "\n\x1e\n";
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = input.find(sep, pos);
    std::string c = input.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::size_t nl = c.find('\n');
    std::string format = c.substr(0, nl);
    std::string text = nl == std::string::npos ? std::string() : c.substr(nl + 1);
    auto r = format == "json" ? read_json_text(text, test_schema::kRoot) : read_yaml_text(text, test_schema::kRoot);
    std::string out = r ? "ok" : r.error().text();
    for (std::size_t k = 0; (k = out.find('\n', k)) != std::string::npos;) out.replace(k, 1, "\\n");
    std::cout << out << "\n";
    if (end == std::string::npos) break;
    pos = end + sep.size();
  }
}
