#include "base/run_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

struct Counter {
  int value = 0;
};

// Records its own end, so the order in which a run's parts go can be seen.
std::vector<std::string> g_ended;
struct First {
  ~First() { g_ended.push_back("first"); }
};
struct Second {
  ~Second() { g_ended.push_back("second"); }
};

TEST(RunState, EachScopeStartsFreshAndTheOuterStateComesBack) {
  run_state().part<Counter>().value = 7;
  {
    ScopedRunState run;
    EXPECT_EQ(&run.state(), &run_state());
    EXPECT_EQ(0, run_state().part<Counter>().value);
    run_state().part<Counter>().value = 3;
    {
      ScopedRunState inner;
      EXPECT_EQ(0, run_state().part<Counter>().value);
    }
    EXPECT_EQ(3, run_state().part<Counter>().value);
  }
  EXPECT_EQ(7, run_state().part<Counter>().value);
  run_state().part<Counter>().value = 0;
}

TEST(RunState, PartsGoInTheReverseOrderOfTheirMaking) {
  g_ended.clear();
  {
    ScopedRunState run;
    run_state().part<Second>();
    run_state().part<First>();
    run_state().part<Second>();  // already made: stays where it was
    EXPECT_TRUE(g_ended.empty());
  }
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), g_ended);
}

}  // namespace
}  // namespace tw
