// The stack buffer, the heap buffer with a consumable front, and the hash map.
#include <stdint.h>
#include <string.h>

#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "zelk/buffers.h"
#include "zelk/hash_map.h"

namespace {

// Byte i is the letter at (i + seed) % 26, so text moved by any distance that is not a multiple of
// 26 no longer matches. Different seeds make neighbouring pieces distinguishable: seed 0 starts
// with "abc", seed 7 with "hij".
std::string pattern(size_t n, size_t seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + seed) % 26);
    return s;
}

// Copies exactly size() bytes from data(), so the result does not depend on a terminator as a
// c_str() comparison does.
template <typename Buf>
std::string contents(Buf& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Tells inline storage from a heap block by address: true only if p lies within the object's own
// sizeof bytes, the end excluded.
template <typename T>
bool inside(const T& obj, const void* p) {
    const char* b = reinterpret_cast<const char*>(&obj);
    const char* q = static_cast<const char*>(p);
    return q >= b && q < b + sizeof obj;
}

template <typename T, typename = void>
struct heap_allocatable : std::false_type {};
// Chosen only if `new T()` is well-formed. Otherwise substitution fails without an error and the
// primary template answers false.
template <typename T>
struct heap_allocatable<T, decltype(void(new T()))> : std::true_type {};

static_assert(!std::is_copy_constructible<QUV::TmpBuffer<16>>::value, "a stack buffer is not copied");
static_assert(!std::is_copy_assignable<QUV::TmpBuffer<16>>::value, "a stack buffer is not assigned");
static_assert(!heap_allocatable<QUV::TmpBuffer<16>>::value, "a stack buffer lives on the stack");
// Without a type that must answer true, a probe that is false for everything would satisfy the
// check above.
static_assert(heap_allocatable<QUV::DynBuffer>::value, "the probe itself works");

TEST(TmpBuffer, StaysInlineUpToItsCapacity) {
    QUV::TmpBuffer<256> b;
    EXPECT_EQ(b.capacity(), 256u);
    EXPECT_TRUE(b.empty());
    EXPECT_STREQ(b.c_str(), "");
    const std::string full = pattern(256);
    EXPECT_EQ(b.append(full.data(), full.size()), 256u);
    EXPECT_TRUE(inside(b, b.data()));
    EXPECT_EQ(b.capacity(), 256u);
    // The spare byte holds the terminator without growing.
    EXPECT_EQ(std::string(b.c_str()), full);
    EXPECT_TRUE(inside(b, b.data()));
}

TEST(TmpBuffer, GrowsToTheHeapAndKeepsItsCapacity) {
    QUV::TmpBuffer<256> b;
    const std::string text = pattern(300);
    b.append(text.data(), 150);
    EXPECT_TRUE(inside(b, b.data()));
    // 150 + 150 = 300 bytes no longer fit in 256, so the first 150 must be carried over to the new
    // block. The new capacity is 512, twice the old one, which exceeds the 300 needed.
    b.append(text.data() + 150, 150);
    EXPECT_FALSE(inside(b, b.data()));
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_EQ(b.size(), 300u);
    EXPECT_EQ(contents(b), text);

    const unsigned char* block = b.data();
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_EQ(b.data(), block);  // never back to the inline storage
    EXPECT_STREQ(b.c_str(), "");

    // A request larger than twice the capacity is taken as it is.
    b.reserve(1500);
    EXPECT_EQ(b.capacity(), 1500u);
    // Asking for less than the present capacity must not shrink the block.
    b.reserve(10);
    EXPECT_EQ(b.capacity(), 1500u);
}

TEST(TmpBuffer, WritesInPlaceAndByByte) {
    QUV::TmpBuffer<8> b;
    // Ten letters go into 8 bytes, so the ninth append doubles the capacity to 16 and must keep
    // the first eight.
    for (unsigned char c = 'a'; c <= 'j'; ++c) EXPECT_EQ(b.append(c), 1u);
    EXPECT_EQ(b.capacity(), 16u);
    EXPECT_STREQ(b.c_str(), "abcdefghij");

    // The pointer returned is the end of the data in use, after any growth. The size stays at 10
    // until commit_write() says how many bytes were really written, here 4 of the 20 reserved.
    unsigned char* w = b.reserve_write(20);
    EXPECT_EQ(w, b.data() + 10);
    EXPECT_GE(b.capacity(), 30u);
    memcpy(w, "0123", 4);
    b.commit_write(4);
    EXPECT_STREQ(b.c_str(), "abcdefghij0123");
    memcpy(b.get_data_for_writing(1), "!", 1);
    b.commit_write(1);
    EXPECT_EQ(contents(b), "abcdefghij0123!");
    EXPECT_EQ(b[10], '0');

    b.resize(3);
    EXPECT_STREQ(b.c_str(), "abc");
    // Growing keeps the first 3 bytes. The 97 new ones are not checked, so nothing here promises
    // their value.
    b.resize(100);
    EXPECT_EQ(b.size(), 100u);
    EXPECT_GE(b.capacity(), 100u);
    EXPECT_EQ(memcmp(b.data(), "abc", 3), 0);
}

TEST(TmpBuffer, AssignAndErase) {
    QUV::TmpBuffer<16> b;
    b.append("0123456789", 10);
    // From its own bytes: the ranges overlap.
    b.assign(b.data() + 2, 6);
    EXPECT_STREQ(b.c_str(), "234567");
    // Erasing takes bytes from the front, not the end. A count above the size, as in erase(10)
    // with 4 bytes left, just empties the buffer.
    b.erase(2);
    EXPECT_STREQ(b.c_str(), "4567");
    b.erase(10);
    EXPECT_TRUE(b.empty());
    const std::string big = pattern(40);
    b.assign(big.data(), big.size());
    EXPECT_EQ(contents(b), big);
    EXPECT_EQ(std::string(b.begin(), b.end()), big);
}

TEST(DynBuffer, ReusesConsumedSpaceBeforeGrowing) {
    QUV::DynBuffer b(512);
    EXPECT_EQ(b.capacity(), 512u);
    const unsigned char* block = b.data();
    const std::string first = pattern(400);
    b.append(first.data(), first.size());
    // Consuming the front only moves data() forward by 300. Capacity still counts the whole block,
    // including the consumed part.
    b.erase(300);
    EXPECT_EQ(b.size(), 100u);
    EXPECT_EQ(b.data(), block + 300);
    EXPECT_EQ(b.capacity(), 512u);

    const std::string second = pattern(350, 7);
    // Behind the consumed 300 bytes, 100 + 350 would end at 750, past 512. Counted from the block
    // start they need only 450, so moving the data is enough.
    b.append(second.data(), second.size());
    EXPECT_EQ(b.data(), block);  // the 100 bytes moved to the front, no new block
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_EQ(contents(b), first.substr(300) + second);

    const std::string third = pattern(1000, 3);
    b.append(third.data(), third.size());
    EXPECT_EQ(b.capacity(), 1450u);  // the larger of 2 x 512 and the 1450 needed
    EXPECT_EQ(b.size(), 1450u);
    EXPECT_EQ(contents(b), first.substr(300) + second + third);
    EXPECT_EQ(std::string(b.c_str()), first.substr(300) + second + third);

    // Doubling wins over a small need.
    b.append("x", 1);
    // 1451 bytes are needed and 2 x 1450 = 2900 is larger.
    EXPECT_EQ(b.capacity(), 2900u);
}

TEST(DynBuffer, EraseAllRewindsToTheBlockStart) {
    QUV::DynBuffer b(16);
    const unsigned char* block = b.data();
    EXPECT_STREQ(b.c_str(), "");
    b.append("0123456789", 10);
    b.erase(4);
    EXPECT_STREQ(b.c_str(), "456789");
    EXPECT_EQ(b.capacity(), 16u);
    // Erasing exactly the 6 bytes left must rewind data() to the block start, or the 4 bytes
    // consumed earlier would stay unused in front.
    b.erase(6);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.data(), block);
    EXPECT_STREQ(b.c_str(), "");
    b.append("ab", 2);
    b.erase(100);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(b.capacity(), 16u);

    // clear() must rewind as well when a front of 2 bytes has been consumed.
    b.append("abcdef", 6);
    b.erase(2);
    b.clear();
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(b.capacity(), 16u);
    // The full capacity is usable again after a clear.
    b.append(pattern(16).data(), 16);
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(std::string(b.c_str()), pattern(16));
}

TEST(DynBuffer, WritesInPlace) {
    QUV::DynBuffer b(4);
    unsigned char* w = b.reserve_write(10);
    EXPECT_EQ(w, b.data());
    // Twice 4 is 8, less than the 10 asked for, so the request itself becomes the capacity.
    EXPECT_EQ(b.capacity(), 10u);
    memcpy(w, "abcdefghij", 10);
    b.commit_write(10);
    b.erase(8);
    // The two bytes left and 9 more need 11, more than the whole 10-byte block: it doubles.
    w = b.get_data_for_writing(9);
    EXPECT_EQ(b.capacity(), 20u);
    memcpy(w, "123456789", 9);
    b.commit_write(9);
    EXPECT_STREQ(b.c_str(), "ij123456789");
    EXPECT_EQ(b[0], 'i');
    EXPECT_EQ(std::string(b.begin(), b.end()), "ij123456789");

    // c_str_nc() gives a writable pointer to the buffer's own bytes, not to a copy.
    b.c_str_nc()[0] = 'I';
    EXPECT_EQ(b[0], 'I');

    b.resize(2);
    EXPECT_STREQ(b.c_str(), "Ij");
    b.reserve(100);
    EXPECT_EQ(b.capacity(), 100u);
    EXPECT_STREQ(b.c_str(), "Ij");

    // With no capacity c_str() must still give a valid empty string, and the first append must
    // grow by need, since doubling 0 stays 0.
    QUV::DynBuffer z(0);
    EXPECT_STREQ(z.c_str(), "");
    z.append("xyz", 3);
    EXPECT_STREQ(z.c_str(), "xyz");
}

TEST(DynBuffer, AssignCopyAndSwap) {
    QUV::DynBuffer a(8);
    a.append("0123456789", 10);
    a.erase(3);
    // A range of the buffer's own data moves to the front.
    a.assign(a.data() + 2, a.data() + 5);
    EXPECT_STREQ(a.c_str(), "567");
    EXPECT_EQ(a.capacity(), 16u);

    // The copy takes over the capacity, 16, as well as the bytes, but owns a separate block.
    QUV::DynBuffer b(a);
    EXPECT_EQ(b.capacity(), a.capacity());
    EXPECT_STREQ(b.c_str(), "567");
    EXPECT_NE(b.data(), a.data());

    QUV::DynBuffer c(2);
    c = a;
    EXPECT_STREQ(c.c_str(), "567");
    const std::string big = pattern(40);
    c.assign(big.data(), big.size());
    EXPECT_EQ(contents(c), big);
    EXPECT_EQ(contents(a), "567");
    // Assigning a buffer to itself through a reference must leave its contents intact.
    const QUV::DynBuffer& alias = c;
    c = alias;
    EXPECT_EQ(contents(c), big);

    // Addresses are noted before the swap to show that the blocks change owner and no bytes are
    // copied.
    const unsigned char* adata = a.data();
    const unsigned char* cdata = c.data();
    size_t ccap = c.capacity();
    a.swap(c);
    EXPECT_EQ(a.data(), cdata);
    EXPECT_EQ(c.data(), adata);
    EXPECT_EQ(a.capacity(), ccap);
    EXPECT_EQ(contents(a), big);
    EXPECT_EQ(contents(c), "567");
}

TEST(HashMap, StartsWithAtLeastN0Buckets) {
    QUV::HashMap<std::string, int> m;
    EXPECT_EQ(static_cast<int>(QUV::HashMap<std::string, int>::N0), 100);
    EXPECT_GE(m.bucket_count(), 100u);
    EXPECT_FLOAT_EQ(m.max_load_factor(), 1.0f);
    // At a load factor of at most 1, 1000 entries need at least 1000 buckets, so 100 is only a
    // starting minimum and earlier keys must survive growth.
    for (int i = 0; i < 1000; ++i) m[std::to_string(i)] = i;
    EXPECT_EQ(m.size(), 1000u);
    EXPECT_EQ(m.at("999"), 999);
    EXPECT_EQ(m.count("1000"), 0u);

    // An explicit count replaces the default of 100. Only bounds are checked, as the table may
    // round the 3 up.
    QUV::HashMap<uint32_t, int> small(3);
    EXPECT_GE(small.bucket_count(), 3u);
    EXPECT_LT(small.bucket_count(), 100u);
}

}  // namespace
