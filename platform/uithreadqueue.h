#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include <QObject>

class QSocketNotifier;

// Carries work from worker threads to the thread that created the queue, in the order it was
// posted. The hand-over is a mutex and an eventfd, both of which thread checkers can see, so
// everything a worker wrote before posting is visibly there for the function when it runs.
// Functions still pending when the queue is destroyed are dropped.
class UiThreadQueue : public QObject {
    Q_OBJECT

public:
    explicit UiThreadQueue(QObject *parent = nullptr);
    ~UiThreadQueue() override;
    UiThreadQueue(const UiThreadQueue &) = delete;
    UiThreadQueue &operator=(const UiThreadQueue &) = delete;

    // Safe from any thread.
    void post(std::function<void()> work);
    // Runs what is pending now; on the owning thread only.
    void drain();

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_pending;
    bool m_signalled = false;
    int m_eventFd = -1;
    QSocketNotifier *m_notifier = nullptr;
};
