// Read bandwidth of this machine, stream style: T threads each sum their
// share of one buffer, over and over; prints GB/s per buffer size and thread
// count. A buffer the size of a decode weight (about 10 MB) stays in the
// last-level cache between passes, as a decode loop's weights do; a 1 GiB
// buffer measures main memory, once on 4 KiB pages and once on 2 MiB pages
// (as the generation engine holds ONNX Runtime's weights).
//
//     build/bench/stream_read [threads ...]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include <sys/mman.h>

namespace {

uint64_t sum_words(const uint64_t* p, uint64_t n) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  for (uint64_t i = 0; i + 4 <= n; i += 4) {
    a += p[i];
    b += p[i + 1];
    c += p[i + 2];
    d += p[i + 3];
  }
  return a ^ b ^ c ^ d;
}

double gbps(std::span<const uint64_t> buf, unsigned threads, double seconds_wanted) {
  const uint64_t words = buf.size(), per = words / threads;
  std::vector<uint64_t> sink(threads);
  uint64_t passes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double elapsed = 0;
  double best = 0;
  while (elapsed < seconds_wanted) {
    const auto p0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    // Each pass reads the buffer several times per thread so that thread
    // start-up is a small share of the pass.
    const int reps = words * 8 > (uint64_t{1} << 28) ? 1 : 20;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (int r = 0; r < reps; ++r) sink[t] += sum_words(buf.data() + t * per, per);
      });
    for (auto& th : pool) th.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
    best = std::max(best, double(per * threads * 8) * reps / s / 1e9);
    ++passes;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  uint64_t x = 0;
  for (uint64_t v : sink) x ^= v;
  if (x == 42) std::puts("");
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> threads;
  for (int i = 1; i < argc; ++i) threads.push_back(static_cast<unsigned>(std::atoi(argv[i])));
  if (threads.empty()) threads = {1, std::thread::hardware_concurrency()};
  auto run = [&](std::span<uint64_t> buf, const char* pages) {
    for (uint64_t i = 0; i < buf.size(); ++i) buf[i] = i * 0x9E3779B97F4A7C15ull;
    for (unsigned t : threads)
      std::printf("read %8.1f MiB  %s pages  threads %2u  best %7.1f GB/s\n", buf.size() * 8 / 1048576.0, pages, t,
                  gbps(buf, t, 2.0));
  };
  for (uint64_t bytes : {uint64_t{10485760}, uint64_t{1} << 30}) {
    std::vector<uint64_t> buf(bytes / 8);
    run(buf, "4 KiB");
  }
  const size_t huge = size_t{1} << 30;
  void* p = ::mmap(nullptr, huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 0;
  (void)::madvise(p, huge, MADV_HUGEPAGE);  // a 1 GiB mapping is 2 MiB aligned in practice; a miss only costs speed
  run({static_cast<uint64_t*>(p), huge / 8}, "2 MiB");
  ::munmap(p, huge);
}
