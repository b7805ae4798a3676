// The core's log lines and status changes on their way to the main window.
// PMS threads hand lines over and go on: nothing here waits for the window,
// and nothing here posts to it either. The window's thread collects the lines
// from a bounded queue in batches and looks at a flag for status changes; while
// the queue is full, further lines are only counted, and the list says how
// many it did not show.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ActivityTextUnit.h"

class QPlainTextEdit;


// A line as it waits: when it was written and its text as the list shows it.
struct TActivityLine {
  std::chrono::system_clock::time_point When;
  std::string Text;
  bool operator==(const TActivityLine&) const = default;
};

// Lines waiting for the window; any thread may push, one reader takes.
class TActivityQueue {
 public:
  explicit TActivityQueue(std::size_t capacity) : capacity_(capacity) {}
  // Whether a line would be kept; a full queue counts the line instead. Lets
  // a flood cost the PMS threads one atomic add a line, nothing more.
  bool Admit();
  // Never waits for the reader.
  void Push(TActivityLine line);
  // The waiting lines, oldest first, and how many later ones were not kept.
  std::vector<TActivityLine> Take(std::size_t& dropped);
  // Lines not kept elsewhere (a service's watcher that fell behind), shown as dropped ones.
  void CountDropped(std::size_t count);
  void Clear();

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> size_{0};
  std::atomic<std::size_t> dropped_{0};
  std::mutex mutex_;
  std::vector<TActivityLine> lines_;
};

class TActivityFeed : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxLines = 5000;            // the list keeps the newest; older ones scroll away
  static constexpr std::size_t kMaxWaiting = 200;   // lines waiting for the window; a batch shows at most these
  static constexpr std::size_t kMaxLineBytes = 400; // a 16 KiB message is shown by its start
  // Lines gather this long, then go in at once, and the status bar is redrawn
  // at most this often. On two cores a window that laid out every line of a
  // flood took a quarter of the requests' time; five batches a second cost
  // nothing measurable and still read as live.
  static constexpr int kBatchMs = 200;

  TActivityFeed();
  ~TActivityFeed() override;
  // The feed of the running application, if any.
  static TActivityFeed* Installed();

  // Any thread: a log line, stamped with the time now.
  void Add(std::string_view text);
  // Any thread: a line stamped elsewhere (a running service's).
  void AddAt(std::chrono::system_clock::time_point when, std::string_view text);
  // Any thread: lines the service could not hand over; the list says how many.
  void CountMissed(std::size_t count);
  // Any thread: the operator status changed; StatusUpdated follows with the next batch.
  void StatusChanged();

  // Window thread. Lines go into `list` from now on, starting with those waiting.
  void Attach(QPlainTextEdit* list);
  void Detach(QPlainTextEdit* list);
  // Window thread: moves the waiting lines into the list at once.
  void Flush();
  // Drops the waiting lines (tests).
  void Clear();

 signals:
  void StatusUpdated();

 private:
  TActivityQueue queue_{kMaxWaiting};
  QPointer<QPlainTextEdit> list_;
  QTimer batch_;
  std::atomic<bool> statusPending_{false};
};
