#pragma once

// A value or the error that kept it from being made, never both: the one
// shape in which the loader and the journal hand back their outcomes, so
// every caller tests it (ok(), or as a bool) and reads the error (error())
// the same way. C++20 has no std::expected yet; this is the part of it the
// project needs.

#include <optional>
#include <utility>
#include <variant>

namespace util {

// An error on its way into an Expected. Naming it keeps a function returning
// Expected<QString, QString> from ever taking its error for its value.
template <class E> class Unexpected {
public:
    explicit Unexpected(E error) : m_error(std::move(error)) {}
    [[nodiscard]] E& error() & { return m_error; }
    [[nodiscard]] E&& error() && { return std::move(m_error); }

private:
    E m_error;
};

template <class E> Unexpected(E) -> Unexpected<E>;

// Discarding one drops an error unseen, so the type itself is [[nodiscard]]:
// every function returning it is. A caller that may drop one says why with
// (void).
template <class T, class E> class [[nodiscard]] Expected {
public:
    Expected(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected<E> error) : m_value(std::in_place_index<1>, std::move(error).error()) {}

    [[nodiscard]] bool ok() const { return m_value.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok(); otherwise std::bad_variant_access.
    [[nodiscard]] T& value() & { return std::get<0>(m_value); }
    [[nodiscard]] const T& value() const& { return std::get<0>(m_value); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(m_value)); }
    // Only when !ok(); otherwise std::bad_variant_access.
    [[nodiscard]] const E& error() const { return std::get<1>(m_value); }

private:
    std::variant<T, E> m_value;
};

// Success that carries nothing, or the error.
template <class E> class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    Expected(Unexpected<E> error) : m_error(std::move(error).error()) {}

    [[nodiscard]] bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }

    // Only when !ok(); otherwise std::bad_optional_access.
    [[nodiscard]] const E& error() const { return m_error.value(); }

private:
    std::optional<E> m_error;
};

} // namespace util
