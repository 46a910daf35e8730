// Preloaded into a benchmark's processes (LD_PRELOAD) to stand in for a host
// without AVX-512: CPUID is made to fault (Linux's arch_prctl
// ARCH_SET_CPUID, where the CPU and kernel offer it) and the fault handler
// answers with the real leaf less the AVX-512 features, so that every
// runtime loaded afterwards picks its AVX2 code. The dynamic loader has read
// CPUID before this runs: the C library's own choice is steered by
// GLIBC_TUNABLES instead (bench/cnn_vs_ort.py sets both).
#define _GNU_SOURCE
#include <asm/prctl.h>
#include <cpuid.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

static struct sigaction previous;

static void answer_cpuid(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = context;
  greg_t* r = uc->uc_mcontext.gregs;
  const unsigned char* ip = (const unsigned char*)r[REG_RIP];
  if (ip[0] != 0x0F || ip[1] != 0xA2) {  // not CPUID: a real fault
    sigaction(SIGSEGV, &previous, NULL);
    return;  // the instruction runs again under the previous handler
  }
  (void)sig;
  (void)info;
  const unsigned leaf = (unsigned)r[REG_RAX], sub = (unsigned)r[REG_RCX];
  unsigned a, b, c, d;
  syscall(SYS_arch_prctl, ARCH_SET_CPUID, 1);
  __cpuid_count(leaf, sub, a, b, c, d);
  syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0);
  if (leaf == 7 && sub == 0) {
    // F, DQ, IFMA, PF, ER, CD, BW, VL; VBMI, VBMI2, VNNI, BITALG, VPOPCNTDQ;
    // VP2INTERSECT, FP16.
    b &= ~((1u << 16) | (1u << 17) | (1u << 21) | (1u << 26) | (1u << 27) | (1u << 28) | (1u << 30) | (1u << 31));
    c &= ~((1u << 1) | (1u << 6) | (1u << 11) | (1u << 12) | (1u << 14));
    d &= ~((1u << 8) | (1u << 23));
  }
  if (leaf == 7 && sub == 1) a &= ~((1u << 4) | (1u << 5));  // AVX-VNNI, AVX512_BF16
  r[REG_RAX] = a;
  r[REG_RBX] = b;
  r[REG_RCX] = c;
  r[REG_RDX] = d;
  r[REG_RIP] += 2;
}

__attribute__((constructor(101))) static void hide_avx512(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = answer_cpuid;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &previous);
  // Threads started later inherit the faulting CPUID.
  if (syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0) != 0) {
    perror("hide_avx512: CPUID faulting (arch_prctl ARCH_SET_CPUID) is not available here");
    _exit(3);
  }
  unsigned a, b, c, d;
  __cpuid_count(7, 0, a, b, c, d);
  if (b & (1u << 16)) {
    fputs("hide_avx512: CPUID still reports AVX-512 after the handler was installed\n", stderr);
    _exit(3);
  }
}
