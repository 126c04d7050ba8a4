#pragma once

#include "low/lower.h"  // down: allowed
