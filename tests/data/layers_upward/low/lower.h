#pragma once

#include "high/upper.h"  // up: refused
