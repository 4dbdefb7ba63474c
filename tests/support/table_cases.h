// Table-driven tests: the instances of a parameterized test are named after
// the `name` of their row.
#pragma once

#include <gtest/gtest.h>

#include <string>

struct case_name {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};
