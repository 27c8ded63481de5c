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

// What each step's version files were compiled for: the blur has SSE2, AVX2
// and AVX-512 versions; the row steps have AVX2 (with FMA, for the blend) and
// AVX-512 ones.
std::vector<VectorCode> find_usable_codes(VectorStep step) {
  std::vector<VectorCode> codes{VectorCode::plain};
#ifdef ORVANTA_X86
  const CpuFeatures& features = cpu_features();
  const bool blur = step == VectorStep::blur;
  if (blur && features.sse2) codes.push_back(VectorCode::sse2);
  if (features.avx2 && (blur || features.fma)) codes.push_back(VectorCode::avx2);
  if (features.avx512) codes.push_back(VectorCode::avx512);
#else
  (void)step;
#endif
  return codes;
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

const std::vector<VectorCode>& usable_codes(VectorStep step) {
  static const std::vector<VectorCode> blur = find_usable_codes(VectorStep::blur);
  static const std::vector<VectorCode> rows = find_usable_codes(VectorStep::rows);
  return step == VectorStep::blur ? blur : rows;
}

VectorCode fastest_code(VectorStep step) { return usable_codes(step).back(); }

}  // namespace orvanta
