#include "ActivityFeedUnit.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <chrono>
#include <ctime>

namespace {

std::atomic<TActivityFeed*> InstalledFeed{nullptr};

// "hh:mm:ss " of a time, local. Taken on the window's thread: the PMS
// threads only read the clock.
QString TimeStamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S ", &local);
  return QString::fromLatin1(text);
}

}  // namespace

bool TActivityQueue::Admit() {
  if (size_.load(std::memory_order_relaxed) < capacity_) return true;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void TActivityQueue::Push(TActivityLine line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() >= capacity_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  lines_.push_back(std::move(line));
  size_.store(lines_.size(), std::memory_order_relaxed);
}

std::vector<TActivityLine> TActivityQueue::Take(std::size_t& dropped) {
  std::vector<TActivityLine> lines;
  lines.reserve(capacity_);
  std::lock_guard lock(mutex_);
  lines.swap(lines_);
  size_.store(0, std::memory_order_relaxed);
  dropped = dropped_.exchange(0, std::memory_order_relaxed);
  return lines;
}

void TActivityQueue::CountDropped(std::size_t count) { dropped_.fetch_add(count, std::memory_order_relaxed); }

void TActivityQueue::Clear() {
  std::size_t dropped;
  Take(dropped);
}

TActivityFeed::TActivityFeed() {
  // Collecting from memory, five times a second: cheaper for the PMS threads
  // than posting an event to the window, which they would do on every line.
  connect(&batch_, &QTimer::timeout, this, [this] {
    Flush();
    // Cleared before the redraw reads the status: a later change is seen next time.
    if (statusPending_.exchange(false)) emit StatusUpdated();
  });
  batch_.start(kBatchMs);
  TActivityFeed* none = nullptr;
  InstalledFeed.compare_exchange_strong(none, this);
}

TActivityFeed::~TActivityFeed() {
  TActivityFeed* self = this;
  InstalledFeed.compare_exchange_strong(self, nullptr);
}

TActivityFeed* TActivityFeed::Installed() { return InstalledFeed.load(); }

void TActivityFeed::Add(std::string_view text) { AddAt(std::chrono::system_clock::now(), text); }

void TActivityFeed::AddAt(std::chrono::system_clock::time_point when, std::string_view text) {
  if (!queue_.Admit()) return;  // full: only counted
  queue_.Push({when, ActivityText(text, kMaxLineBytes)});
}

void TActivityFeed::CountMissed(std::size_t count) { queue_.CountDropped(count); }

void TActivityFeed::StatusChanged() { statusPending_.store(true); }

void TActivityFeed::Attach(QPlainTextEdit* list) {
  list_ = list;
  list->setMaximumBlockCount(kMaxLines);
  Flush();
}

void TActivityFeed::Detach(QPlainTextEdit* list) {
  if (list_ == list) list_ = nullptr;
}

void TActivityFeed::Flush() {
  if (list_.isNull()) return;  // the lines wait for the next window
  std::size_t dropped = 0;
  const std::vector<TActivityLine> lines = queue_.Take(dropped);
  if (lines.empty() && dropped == 0) return;
  QString batch;
  for (const TActivityLine& line : lines) {
    if (!batch.isEmpty()) batch += QLatin1Char('\n');
    batch += TimeStamp(line.When) + QString::fromStdString(line.Text);
  }
  // The lines not kept came after the last one shown.
  if (dropped > 0) {
    if (!batch.isEmpty()) batch += QLatin1Char('\n');
    batch += TimeStamp(std::chrono::system_clock::now()) + tr("… 另有 %n 行未显示", nullptr, static_cast<int>(dropped));
  }
  // One append for the batch: the list lays out once, not once a line.
  list_->appendPlainText(batch);
}

void TActivityFeed::Clear() { queue_.Clear(); }
