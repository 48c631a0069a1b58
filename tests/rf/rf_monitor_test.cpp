// tests/rf/rf_monitor_test.cpp: the RF monitor.
#include "rf/rf_monitor.hpp"

#include <gtest/gtest.h>

namespace qv::rf {
namespace {}
}  // namespace qv::rf
