#pragma once
// Helpers shared by the encoder implementations (not part of the encoder interface).

#include <cstdint>

namespace encoderPcm {
// 16-bit samples to floats of -1.0 .. 1.0 (s / 32768, exact in single precision).
inline void toFloat(const int16_t* in, uint32_t count, float* out) noexcept
{
    for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]) * 3.0517578125e-05f;
}
}
