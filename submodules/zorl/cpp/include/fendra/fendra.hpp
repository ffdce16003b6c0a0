// The whole fendra library: dense and sparse matrices, direction geometry and
// the FFT filter.
#pragma once

#include "fendra/error.hpp"
#include "fendra/fftfilt.hpp"
#include "fendra/matrix.hpp"
#include "fendra/smatrix.hpp"
