#include <gtest/gtest.h>

#include <cstdio>

#include "app/ui/console/console_frontend.h"

namespace app::console {
namespace {

TEST(ConsoleViewTest, ProgressBar) {
  EXPECT_EQ(ConsoleView::ProgressBar(0, 100, 0), "[" + std::string(40, ' ') + "]   0%");
  EXPECT_EQ(ConsoleView::ProgressBar(0, 100, 50),
            "[" + std::string(20, '#') + std::string(20, ' ') + "]  50%");
  EXPECT_EQ(ConsoleView::ProgressBar(0, 128400, 128400), "[" + std::string(40, '#') + "] 100%");
  EXPECT_EQ(ConsoleView::ProgressBar(0, 0, 5), "[" + std::string(40, '#') + "] 100%");
  EXPECT_EQ(ConsoleView::ProgressBar(0, 100, -3), "[" + std::string(40, ' ') + "]   0%");
}

TEST(ConsoleViewTest, TextsOnTheirOwnLinesAfterTheBar) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  {
    ConsoleView view(out);
    view.ShowText("first");
    view.ShowText("first");  // unchanged: not repeated
    view.ShowProgress(0, 10, 5);
    view.ShowText("second");
  }
  std::fclose(out);
  std::string text(buffer, size);
  free(buffer);
  EXPECT_EQ(text, "first\n\r[" + std::string(20, '#') + std::string(20, ' ') + "]  50%\nsecond\n");
}

}  // namespace
}  // namespace app::console
