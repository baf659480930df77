#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QString>

class QSocketNotifier;

// Carries reports from other threads to the thread that created the mailbox and runs them
// there, in the order they were posted. The hand-over is a mutex and an eventfd, both of which
// thread checkers can follow, so whatever a worker wrote before posting is there for the report
// when it runs. A report that throws is passed to the error handler; the reports after it still
// run. Once the mailbox is closed or destroyed, pending and later reports are dropped.
class Mailbox {
public:
    using Report = std::function<void()>;

    // The posting end, safe to copy and use from any thread, and to outlive the mailbox.
    class Sender {
    public:
        void post(Report report) const;
        // Several at once, in order, with one hand-over: the receiving thread is woken once.
        void post(std::vector<Report> reports) const;

    private:
        friend class Mailbox;
        struct State;
        std::shared_ptr<State> m_state;
    };

    Mailbox();
    ~Mailbox(); // closes
    Mailbox(const Mailbox &) = delete;
    Mailbox &operator=(const Mailbox &) = delete;

    Sender sender() const { return m_sender; }
    void close();

    // Where exceptions thrown by reports go: one handler for the whole program. By default they
    // are written to the log.
    using ErrorHandler = std::function<void(const QString &what)>;
    static void setErrorHandler(ErrorHandler handler);

private:
    void drain();

    Sender m_sender;
    QSocketNotifier *m_notifier = nullptr;
    bool m_draining = false;
};
