// What this CPU and system let the image code use, read once, and the one
// place that picks which version of each image step runs on it.
//
// Each vector version is compiled for its instruction set in a file of its
// own; a version may run only where the CPU has every instruction that file
// was compiled for, and the system saves the registers it uses.
#pragma once

#include <vector>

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

// The image steps that have vector versions: the 21x21 blur (blur.h) and the
// row steps of motion_steps.h.
enum class VectorStep { blur, rows };

// The versions of `step` that this build has and this CPU can run, plain
// first and the fastest last.
const std::vector<VectorCode>& usable_codes(VectorStep step);
VectorCode fastest_code(VectorStep step);

}  // namespace orvanta
