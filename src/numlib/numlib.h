#pragma once
// The numerical layer: error handler, shared random stream and deviates,
// dense linear algebra, normal distribution function, floating-point mode.

#include "numlib/errors.h"
#include "numlib/fpmode.h"
#include "numlib/linalg.h"
#include "numlib/random.h"
