// What this CPU and system let the image code use, read once.
#pragma once

namespace orvanta {

struct CpuFeatures {
  bool sse2 = false;
  // AVX2 with the system saving the 256-bit registers on a thread switch.
  bool avx2 = false;
  // Fused multiply-add, which comes with AVX2 on every CPU known, but is its own flag.
  bool fma = false;
  // AVX-512's foundation, byte and word instructions, VNNI and VBMI, with
  // the system saving the 512-bit and mask registers.
  bool avx512 = false;
};

const CpuFeatures& cpu_features();

// The instruction sets the image steps have versions for; plain is C++ alone.
enum class VectorCode { plain, sse2, avx2, avx512 };
const char* vector_code_name(VectorCode code);

}  // namespace orvanta
