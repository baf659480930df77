#pragma once

#include <utility>
#include <variant>

#include <QString>

// Why something could not be done: the system's error number where one applies (callers decide
// by it, EMFILE from ENOENT say) and a sentence to show. The lower layers answer a call that can
// fail with `Expected<T>`; they throw only where a long read is given up as a whole (the catalogue,
// the record) or where a library throws.
struct Error {
    QString message;
    int systemError = 0;
};

// The text the system gives for an errno value, in the user's locale.
QString systemErrorText(int error);
// `Error` with the system's text for `error` as its message.
Error systemFailure(int error);

// A value, or why there is none.
template <typename T> class Expected {
public:
    Expected(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return m_state.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T &operator*() { return std::get<0>(m_state); }
    const T &operator*() const { return std::get<0>(m_state); }
    T *operator->() { return &std::get<0>(m_state); }
    const T *operator->() const { return &std::get<0>(m_state); }
    const Error &error() const { return std::get<1>(m_state); }
    // The value, or `otherwise` when there is none.
    T value_or(T otherwise) const & { return has_value() ? **this : std::move(otherwise); }
    T value_or(T otherwise) && { return has_value() ? std::move(**this) : std::move(otherwise); }
    // Why there is no value; empty when there is one.
    QString errorMessage() const { return has_value() ? QString() : error().message; }

private:
    std::variant<T, Error> m_state;
};

// Done, or why not.
template <> class Expected<void> {
public:
    Expected() = default;
    Expected(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    const Error &error() const { return m_error; }
    QString errorMessage() const { return m_error.message; }

private:
    Error m_error;
    bool m_failed = false;
};
