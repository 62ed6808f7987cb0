// SPDX-License-Identifier: Apache-2.0
// Checks that a record's field table covers each member: written and read back
// into that member alone, and reset by the record's clear.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

template <class R>
struct MemberSample {
    const char* name;
    bool read_back;                       // false: written only, or not in the XML
    std::function<void(R&, int)> give;    // a value unlike the default, distinct per seed
    std::function<bool(const R&, const R&)> same;
};

namespace record_samples {

inline void give_value(bool& v, int) { v = !v; }
inline void give_value(int& v, int seed) { v = 100 + seed; }
inline void give_value(double& v, int seed) { v = seed + 0.5; }
inline void give_value(uint32_t& v, int seed) { v = 1000000u + static_cast<uint32_t>(seed); }
inline void give_value(uint64_t& v, int seed) { v = 1000000000000ull + static_cast<uint64_t>(seed); }
template <size_t N>
void give_value(char (&v)[N], int seed) {
    snprintf(v, N, "t%d & <x>", seed);
}
template <size_t N>
void give_value(int (&v)[N], int seed) {
    for (size_t k = 0; k < N; ++k) v[k] = seed * 100 + static_cast<int>(k);
}

template <class T>
bool same_value(const T& a, const T& b) {
    return a == b;
}
template <size_t N>
bool same_value(const char (&a)[N], const char (&b)[N]) {
    return strncmp(a, b, N) == 0;
}
template <size_t N>
bool same_value(const int (&a)[N], const int (&b)[N]) {
    return std::equal(a, a + N, b);
}

}  // namespace record_samples

template <class R, class Get>
MemberSample<R> member_sample(const char* name, Get get, bool read_back = true) {
    return {name, read_back,
            [get](R& r, int seed) { record_samples::give_value(get(r), seed); },
            [get](const R& a, const R& b) { return record_samples::same_value(get(a), get(b)); }};
}

// SAMPLE(R, member) or SAMPLE(R, sub.member); SAMPLE_UNREAD for members the
// reader leaves alone.
#define SAMPLE(R, expr) member_sample<R>(#expr, [](auto& r) -> auto& { return r.expr; })
#define SAMPLE_UNREAD(R, expr) \
    member_sample<R>(#expr, [](auto& r) -> auto& { return r.expr; }, false)

// Traits: Record; members(); prepare(R&) gives the starting record what its
// reader needs; write(const R&); parse(text, R&) -> status; reset(R&) is the
// clear under test.
template <class Traits>
void expect_table_covers_members() {
    using R = typename Traits::Record;
    const std::vector<MemberSample<R>> members = Traits::members();
    auto base = std::make_unique<R>();
    Traits::prepare(*base);
    auto base_back = std::make_unique<R>();
    ASSERT_EQ(Traits::parse(Traits::write(*base), *base_back), 0);

    for (size_t i = 0; i < members.size(); ++i) {
        const MemberSample<R>& m = members[i];
        auto one = std::make_unique<R>(*base);
        m.give(*one, static_cast<int>(i) + 1);
        ASSERT_FALSE(m.same(*one, *base)) << m.name << ": the sample is the default";
        std::string text = Traits::write(*one);
        auto back = std::make_unique<R>();
        ASSERT_EQ(Traits::parse(text, *back), 0) << text;
        for (size_t j = 0; j < members.size(); ++j) {
            if (j == i) {
                if (m.read_back) {
                    EXPECT_TRUE(m.same(*one, *back)) << m.name << " not read back";
                }
            } else {
                EXPECT_TRUE(members[j].same(*back, *base_back))
                    << m.name << " was read into " << members[j].name;
            }
        }
    }

    auto all = std::make_unique<R>(*base);
    for (size_t i = 0; i < members.size(); ++i) members[i].give(*all, static_cast<int>(i) + 1);
    Traits::reset(*all);
    auto fresh = std::make_unique<R>();
    for (const auto& m : members) EXPECT_TRUE(m.same(*all, *fresh)) << m.name << " not cleared";
}
