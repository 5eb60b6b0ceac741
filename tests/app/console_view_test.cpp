/*
 * Checks the console view's text output: how the progress bar is drawn, and how a view writes text
 * and progress on a terminal and elsewhere. Captured hands the view a memory stream. Each test
 * lets the view go out of scope before Take, so everything the view wrote is in the buffer.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "app/ui/console/console_frontend.h"

namespace app::console {
namespace {

TEST(ConsoleViewTest, ProgressBar) {
  // The bar has 40 cells and a percent field three wide. An empty range (max equal to min) shows
  // as full, and a position below min shows as empty.
  EXPECT_EQ(ConsoleView::ProgressBar(0, 100, 0), "[" + std::string(40, ' ') + "]   0%");
  EXPECT_EQ(ConsoleView::ProgressBar(0, 100, 50),
            "[" + std::string(20, '#') + std::string(20, ' ') + "]  50%");
  EXPECT_EQ(ConsoleView::ProgressBar(0, 128400, 128400), "[" + std::string(40, '#') + "] 100%");
  EXPECT_EQ(ConsoleView::ProgressBar(0, 0, 5), "[" + std::string(40, '#') + "] 100%");
  EXPECT_EQ(ConsoleView::ProgressBar(0, 100, -3), "[" + std::string(40, ' ') + "]   0%");
}

// What a view writes, as a string.
class Captured {
 public:
  Captured() : out_(open_memstream(&buffer_, &size_)) {}
  ~Captured() { free(buffer_); }
  FILE* file() { return out_; }
  // Closing the stream is what makes open_memstream fill buffer_ and size_, so Take is called
  // once, after the view is done with the stream.
  std::string Take() {
    std::fclose(out_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* out_;
};

std::string Bar(int cells, const char* percent) {
  return "[" + std::string(cells, '#') + std::string(40 - cells, ' ') + "] " + percent;
}

TEST(ConsoleViewTest, OnATerminalTheBarIsRedrawnOnlyWhenItChanges) {
  Captured out;
  {
    ConsoleView view(out.file(), true);
    view.ShowText("first");
    view.ShowText("first");  // unchanged: not repeated
    // 10,000 steps of a bar of 100,000: the bar looks different only at each percent.
    for (int pos = 0; pos <= 1000; pos += 10) view.ShowProgress(0, 100000, pos);
    view.ShowProgress(0, 10, 5);
    view.ShowText("second");
    view.ShowLine("first");  // the tool's own lines always show
  }
  // On a terminal each drawing starts with a carriage return. Text that follows the bar first ends
  // the bar's line with a newline.
  EXPECT_EQ(out.Take(), "first\n\r" + Bar(0, "  0%") + "\r" + Bar(0, "  1%") + "\r" +
                            Bar(20, " 50%") + "\nsecond\nfirst\n");
}

TEST(ConsoleViewTest, ElsewhereALineAtEachTenthAndNoCarriageReturn) {
  Captured out;
  {
    ConsoleView view(out.file(), false);
    view.ShowText("sending");
    for (int pos = 0; pos <= 100; ++pos) view.ShowProgress(0, 100, pos);
    // A retry starts the bar again: its tenths are written again.
    view.ShowProgress(0, 100, 0);
    // Back at 0 nothing is written; the jump to 25 then gives one line for 25 percent, not one
    // line for each tenth passed.
    view.ShowProgress(0, 100, 25);
    view.HideProgress();
    view.ShowProgress(0, 100, 15);
  }
  const std::string text = out.Take();
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  std::string expected = "sending\n";
  for (int tenth = 1; tenth <= 10; ++tenth) {
    const std::string percent = (tenth == 10 ? "" : " ") + std::to_string(tenth * 10) + "%";
    expected += Bar(tenth * 4, percent.c_str()) + "\n";
  }
  expected += Bar(10, " 25%") + "\n" + Bar(6, " 15%") + "\n";
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace app::console
