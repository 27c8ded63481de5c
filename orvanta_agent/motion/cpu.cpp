#include "cpu.h"

#if defined(ORVANTA_X86) && defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>
#include <intrin.h>
#endif

namespace orvanta {

namespace {

CpuFeatures read_cpu_features() {
  CpuFeatures features;
#ifdef ORVANTA_X86
#if defined(_MSC_VER) && !defined(__clang__)
  int info[4];
  __cpuid(info, 0);
  const int highest_leaf = info[0];
  __cpuid(info, 1);
  features.sse2 = (info[3] & (1 << 26)) != 0;
  // AVX2 also needs the system to save the 256-bit registers on a thread
  // switch: OSXSAVE set, and the SSE and AVX state enabled in XCR0.
  const bool os_saves_avx = (info[2] & (1 << 27)) != 0 && (info[2] & (1 << 28)) != 0 && (_xgetbv(0) & 6) == 6;
  features.fma = os_saves_avx && (info[2] & (1 << 12)) != 0;
  if (os_saves_avx && highest_leaf >= 7) {
    __cpuidex(info, 7, 0);
    features.avx2 = (info[1] & (1 << 5)) != 0;
    // The opmask and both halves of the 512-bit state enabled in XCR0.
    const bool os_saves_avx512 = (_xgetbv(0) & 0xE6) == 0xE6;
    const bool foundation = (info[1] & (1 << 16)) != 0;
    const bool bytes_and_words = (info[1] & (1 << 30)) != 0;
    const bool vnni = (info[2] & (1 << 11)) != 0;
    const bool byte_permutes = (info[2] & (1 << 1)) != 0;
    features.avx512 = os_saves_avx512 && foundation && bytes_and_words && vnni && byte_permutes;
  }
#else
  // GCC's and Clang's answer for AVX2 already includes the system's consent.
  __builtin_cpu_init();
  features.sse2 = __builtin_cpu_supports("sse2");
  features.avx2 = __builtin_cpu_supports("avx2");
  features.fma = __builtin_cpu_supports("fma");
  features.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi");
#endif
#endif
  return features;
}

}  // namespace

const char* vector_code_name(VectorCode code) {
  switch (code) {
    case VectorCode::plain:
      return "plain";
    case VectorCode::sse2:
      return "sse2";
    case VectorCode::avx2:
      return "avx2";
    case VectorCode::avx512:
      return "avx512";
  }
  return "unknown";
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = read_cpu_features();
  return features;
}

}  // namespace orvanta
