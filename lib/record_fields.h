// SPDX-License-Identifier: Apache-2.0
// One table per record describes each of its XML fields once; the generic code
// here clears, reads and writes a record from that table.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

class XML_PARSER;
class MIOFILE;

enum class FIELD_KIND : uint8_t {
    INT,
    DOUBLE,
    BOOL,         // "<name/>" for true
    BOOL_INT,     // a bool read and written as 0 or 1
    UINT32,       // read as 64 bits, the low 32 kept
    UINT64,
    TEXT,         // char[N]; a longer text is cut
    TEXT_LOWER,   // the same, kept in lower case
    TEXT_TWICE,   // escaped twice by the writer, decoded twice by the reader
    PERCENT,      // a fraction, a percentage in the XML
    INT_LIST,     // int[N] as blank-separated numbers
    CUSTOM,       // written by its own function at this place; read beside the table
};

inline constexpr uint8_t FIELD_READ = 1;
inline constexpr uint8_t FIELD_WRITE = 2;

// For records that keep no flags of which elements a document gave.
struct NO_MASK {};

// Which of a table's fields an operation covers: those whose groups, under
// `mask`, equal `value`. The groups are bits a record gives its fields.
struct FIELD_SELECT {
    uint8_t mask = 0;
    uint8_t value = 0;

    static constexpr FIELD_SELECT only(uint8_t g) { return {g, g}; }
    static constexpr FIELD_SELECT except(uint8_t g) { return {g, 0}; }
    constexpr bool covers(uint8_t groups) const { return (groups & mask) == value; }
};

// What the generic code needs of a field apart from where it lives.
struct FIELD_INFO {
    const char* name;
    FIELD_KIND kind;
    int size;                   // bytes of a text buffer, entries of a list
    double initial;             // what clear gives a number or bool
    bool (*check)(double&);     // read numbers pass here; false drops the value
    uint8_t flags;              // FIELD_READ, FIELD_WRITE
    uint8_t groups;
};

enum class CLEAR_TO : uint8_t { INITIAL, ZERO };

namespace record_field {
void clear_value(const FIELD_INFO& f, void* value, CLEAR_TO to);
// True when the current item is this field's element and was read; a value the
// check drops counts as read, but is not stored or noted in `given`.
[[nodiscard]] bool parse_value(const FIELD_INFO& f, XML_PARSER& xp, void* value, bool* given);
void write_value(const FIELD_INFO& f, MIOFILE& out, const void* value);

// The member reached from a record through a chain of member pointers.
template <auto M, auto... Rest, class T>
constexpr auto& member_at(T& obj) {
    if constexpr (sizeof...(Rest) == 0) {
        return obj.*M;
    } else {
        return member_at<Rest...>(obj.*M);
    }
}

template <class T>
constexpr FIELD_KIND kind_of() {
    if constexpr (std::is_same_v<T, bool>) return FIELD_KIND::BOOL;
    else if constexpr (std::is_same_v<T, int>) return FIELD_KIND::INT;
    else if constexpr (std::is_same_v<T, double>) return FIELD_KIND::DOUBLE;
    else if constexpr (std::is_same_v<T, uint32_t>) return FIELD_KIND::UINT32;
    else if constexpr (std::is_same_v<T, uint64_t>) return FIELD_KIND::UINT64;
    else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) {
        return FIELD_KIND::TEXT;
    } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, int>) {
        return FIELD_KIND::INT_LIST;
    }
    else static_assert(!sizeof(T), "no field kind for this member type");
}

// Not constexpr: reached while building a constant table whose kind does not
// fit its member, it makes that a compile error.
void kind_does_not_fit_member();
}  // namespace record_field

template <class R, class MASK = NO_MASK>
struct RECORD_FIELD {
    FIELD_INFO info;
    void* (*ref)(R&);
    const void* (*cref)(const R&);
    void (*write)(MIOFILE&, const R&);   // CUSTOM
    bool MASK::*given;                   // noted when the element is read

    constexpr RECORD_FIELD initial(double v) const {
        return with([&](auto& f) { f.info.initial = v; });
    }
    constexpr RECORD_FIELD check(bool (*fn)(double&)) const {
        return with([&](auto& f) { f.info.check = fn; });
    }
    constexpr RECORD_FIELD mask(bool MASK::*flag) const {
        return with([&](auto& f) { f.given = flag; });
    }
    constexpr RECORD_FIELD group(uint8_t g) const {
        return with([&](auto& f) { f.info.groups = g; });
    }
    constexpr RECORD_FIELD written_only() const {
        return with([](auto& f) { f.info.flags = FIELD_WRITE; });
    }
    // Cleared with the record but neither read nor written.
    constexpr RECORD_FIELD not_in_xml() const { return with([](auto& f) { f.info.flags = 0; }); }
    constexpr RECORD_FIELD as(FIELD_KIND k) const {
        FIELD_KIND base = info.kind;
        bool fits = (k == FIELD_KIND::PERCENT && base == FIELD_KIND::DOUBLE) ||
                    (k == FIELD_KIND::BOOL_INT && base == FIELD_KIND::BOOL) ||
                    ((k == FIELD_KIND::TEXT_LOWER || k == FIELD_KIND::TEXT_TWICE) &&
                     base == FIELD_KIND::TEXT);
        if (!fits) record_field::kind_does_not_fit_member();
        return with([&](auto& f) { f.info.kind = k; });
    }

private:
    template <class F>
    constexpr RECORD_FIELD with(F change) const {
        RECORD_FIELD copy = *this;
        change(copy);
        return copy;
    }
};

// Table entries for record R: field<&R::member>("element"), or
// field<&R::sub, &SUB::member>("element") for a member of a member.
template <class R, class MASK = NO_MASK>
struct FIELDS_OF {
    using FIELD = RECORD_FIELD<R, MASK>;

    template <auto... Ms>
    static constexpr FIELD field(const char* name) {
        using T = std::remove_cvref_t<decltype(record_field::member_at<Ms...>(std::declval<R&>()))>;
        int size = 0;
        if constexpr (std::is_array_v<T>) size = static_cast<int>(std::extent_v<T>);
        return FIELD{
            {name, record_field::kind_of<T>(), size, 0, nullptr, FIELD_READ | FIELD_WRITE, 0},
            [](R& r) -> void* { return &record_field::member_at<Ms...>(r); },
            [](const R& r) -> const void* { return &record_field::member_at<Ms...>(r); },
            nullptr,
            nullptr,
        };
    }

    // A part of the record with its own writer (a nested record, a list, a
    // verbatim copy), written at this place in the table.
    static constexpr FIELD custom(const char* name, void (*write)(MIOFILE&, const R&)) {
        return FIELD{{name, FIELD_KIND::CUSTOM, 0, 0, nullptr, FIELD_WRITE, 0},
                     nullptr, nullptr, write, nullptr};
    }
};

template <class Table, class R>
void clear_fields(const Table& table, R& rec, FIELD_SELECT sel = {},
                  CLEAR_TO to = CLEAR_TO::INITIAL) {
    for (const auto& f : table) {
        if (f.info.kind == FIELD_KIND::CUSTOM || !sel.covers(f.info.groups)) continue;
        record_field::clear_value(f.info, f.ref(rec), to);
    }
}

// Reads the current item when it is one of the table's fields; false otherwise.
template <class Table, class R, class MASK = NO_MASK>
[[nodiscard]] bool parse_field(const Table& table, XML_PARSER& xp, R& rec, FIELD_SELECT sel = {},
                               MASK* mask = nullptr) {
    for (const auto& f : table) {
        if (!(f.info.flags & FIELD_READ) || !sel.covers(f.info.groups)) continue;
        bool* given = nullptr;
        if constexpr (!std::is_same_v<MASK, NO_MASK>) {
            if (mask && f.given) given = &(mask->*f.given);
        }
        if (record_field::parse_value(f.info, xp, f.ref(rec), given)) return true;
    }
    return false;
}

template <class Table, class R>
void write_fields(const Table& table, MIOFILE& out, const R& rec) {
    for (const auto& f : table) {
        if (!(f.info.flags & FIELD_WRITE)) continue;
        if (f.info.kind == FIELD_KIND::CUSTOM) {
            f.write(out, rec);
        } else {
            record_field::write_value(f.info, out, f.cref(rec));
        }
    }
}
