// AES object and one-shot forms against NIST SP 800-38A (F.2 CBC, F.3.13 CFB128).
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelk/utils/AES.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// The vectors are written as hex text.
Bytes hex_vector(const std::string& h) {
    const std::string b = zelk_test::hex_bytes(h);
    return Bytes(b.begin(), b.end());
}

const Bytes kKey128 = hex_vector("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = hex_vector("000102030405060708090a0b0c0d0e0f");
const Bytes kPlain = hex_vector(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710");
const Bytes kCbc = hex_vector(
    "7649abac8119b246cee98e9b12e9197d"
    "5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516"
    "3ff1caa1681fac09120eca307586e1a7");
const Bytes kCfb = hex_vector(
    "3b3fd92eb72dad20333449f8e83cfb4a"
    "c8a64537a0b3a93fcde3cdad9f1ce58b"
    "26751f67a3cbb140b1808cf187a4f4df"
    "c04b05357c5d1c0eeac4c66f9ff7f2e6");

Bytes prefix(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

// Runs one object over `in` in calls of the given lengths.
Bytes run_split(bool enc, const Bytes& in, const std::vector<size_t>& split, const Bytes& key = kKey128) {
    QUV::AES aes(static_cast<int>(key.size() * 8), key.data(), kIv.data());
    EXPECT_TRUE(aes.valid());
    Bytes out(in.size());
    size_t off = 0;
    for (size_t len : split) {
        if (enc)
            aes.encrypt(in.data() + off, out.data() + off, len);
        else
            aes.decrypt(in.data() + off, out.data() + off, len);
        off += len;
    }
    EXPECT_EQ(off, in.size());
    return out;
}

TEST(AES, CbcWhileWholeBlocksContinuesTheChain) {
    // 32 then 16 bytes equal CBC over the 48 at once; decryption with the same split restores.
    const std::vector<size_t> split = {32, 16};
    const Bytes pt = prefix(kPlain, 48);
    Bytes ct = run_split(true, pt, split);
    EXPECT_EQ(ct, prefix(kCbc, 48));
    EXPECT_EQ(run_split(false, ct, split), pt);

    // In place as well.
    QUV::AES aes(128, kKey128.data(), kIv.data());
    Bytes buf = prefix(kPlain, 32);
    aes.encrypt(buf.data(), buf.data(), buf.size());
    EXPECT_EQ(buf, prefix(kCbc, 32));
    EXPECT_EQ(aes.block_size(), 16u);
}

TEST(AES, FirstOtherLengthSwitchesToCfb128ForGood) {
    // Every split starts with a length that is not a whole block, so the whole stream is CFB-128,
    // later whole-block calls included, and the position carries from call to call.
    const std::vector<std::vector<size_t>> splits = {
        {20, 12, 32},
        {20, 16, 16, 12},
        {1, 63},
        {5, 5, 6, 16, 32},
    };
    for (const auto& split : splits) {
        SCOPED_TRACE(testing::PrintToString(split));
        Bytes ct = run_split(true, kPlain, split);
        EXPECT_EQ(ct, kCfb);
        EXPECT_EQ(run_split(false, ct, split), kPlain);
    }
}

TEST(AES, CbcThenCfbRoundTripsWithTheSameSplit) {
    const std::vector<size_t> split = {16, 20, 28};
    Bytes ct = run_split(true, kPlain, split);
    EXPECT_EQ(prefix(ct, 16), prefix(kCbc, 16));
    EXPECT_NE(ct, kCbc);
    EXPECT_EQ(run_split(false, ct, split), kPlain);
    // A peer that does not switch at the same buffer does not get the text back.
    EXPECT_NE(run_split(false, ct, {16, 16, 32}), kPlain);
}

TEST(AES, OtherKeyLengths) {
    struct Case {
        const char* key;
        const char* first_block;
    };
    const Case cases[] = {
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "4f021db243bc633d7178183a9fa071e8"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes key = hex_vector(c.key);
        QUV::AES aes(static_cast<int>(key.size() * 8), key.data(), kIv.data());
        EXPECT_EQ(aes.block_size(), 16u);
        Bytes ct = run_split(true, prefix(kPlain, 16), {16}, key);
        EXPECT_EQ(ct, hex_vector(c.first_block));
        EXPECT_EQ(run_split(false, ct, {16}, key), prefix(kPlain, 16));
    }
}

TEST(AES, OneShotFormsChooseTheModeByLength) {
    Bytes iv = kIv;
    Bytes out(16);
    ASSERT_EQ(QUV::AES::encrypt(kPlain.data(), out.data(), 16, 128, kKey128.data(), iv.data(), nullptr), 0);
    EXPECT_EQ(out, prefix(kCbc, 16));
    EXPECT_EQ(iv, prefix(kCbc, 16));  // the caller's vector moves on

    iv = kIv;
    Bytes back(16);
    ASSERT_EQ(QUV::AES::decrypt(out.data(), back.data(), 16, 128, kKey128.data(), iv.data(), nullptr), 0);
    EXPECT_EQ(back, prefix(kPlain, 16));

    // 5 bytes with no position: CFB-128 from position 0.
    iv = kIv;
    Bytes five(5);
    ASSERT_EQ(QUV::AES::encrypt(kPlain.data(), five.data(), 5, 128, kKey128.data(), iv.data(), nullptr), 0);
    EXPECT_EQ(five, prefix(kCfb, 5));

    // With a position the caller continues the stream: 5 + 11 + 21 bytes.
    iv = kIv;
    int pos = 0;
    Bytes ct(37);
    ASSERT_EQ(QUV::AES::encrypt(kPlain.data(), ct.data(), 5, 128, kKey128.data(), iv.data(), &pos), 0);
    EXPECT_EQ(pos, 5);
    ASSERT_EQ(QUV::AES::encrypt(kPlain.data() + 5, ct.data() + 5, 11, 128, kKey128.data(), iv.data(), &pos), 0);
    ASSERT_EQ(QUV::AES::encrypt(kPlain.data() + 16, ct.data() + 16, 21, 128, kKey128.data(), iv.data(), &pos), 0);
    EXPECT_EQ(ct, prefix(kCfb, 37));

    iv = kIv;
    pos = 0;
    Bytes pt(37);
    ASSERT_EQ(QUV::AES::decrypt(ct.data(), pt.data(), 7, 128, kKey128.data(), iv.data(), &pos), 0);
    ASSERT_EQ(QUV::AES::decrypt(ct.data() + 7, pt.data() + 7, 30, 128, kKey128.data(), iv.data(), &pos), 0);
    EXPECT_EQ(pt, prefix(kPlain, 37));
}

TEST(AES, RefusedKeyNeverPassesInputThrough) {
    zelk_test::LogCapture log;
    struct Case {
        int bits;
        const void* key;
        const void* iv;
    };
    const Case cases[] = {
        {100, kKey128.data(), kIv.data()},
        {0, kKey128.data(), kIv.data()},
        {128, nullptr, kIv.data()},
        {128, kKey128.data(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        QUV::AES aes(c.bits, c.key, c.iv);
        EXPECT_FALSE(aes.valid());
        for (int dir = 0; dir < 2; ++dir) {
            for (size_t len : {size_t(32), size_t(20)}) {
                Bytes buf = prefix(kPlain, len);
                if (dir == 0)
                    aes.encrypt(buf.data(), buf.data(), len);
                else
                    aes.decrypt(buf.data(), buf.data(), len);
                EXPECT_EQ(buf, Bytes(len, 0));
            }
        }
    }

    // One-shot forms: a refused key, a missing vector and a position outside the block.
    Bytes iv = kIv;
    int bad_pos = 16;
    int neg_pos = -1;
    struct OneShot {
        int bits;
        void* iv;
        int* pos;
        size_t len;
    };
    const OneShot shots[] = {
        {100, iv.data(), nullptr, 16}, {100, iv.data(), nullptr, 5}, {128, nullptr, nullptr, 16},
        {128, iv.data(), &bad_pos, 5}, {128, iv.data(), &neg_pos, 5},
    };
    for (const OneShot& s : shots) {
        Bytes out(s.len, 0xEE);
        EXPECT_EQ(QUV::AES::encrypt(kPlain.data(), out.data(), s.len, s.bits, kKey128.data(), s.iv, s.pos), -1);
        EXPECT_EQ(out, Bytes(s.len, 0));
        out.assign(s.len, 0xEE);
        EXPECT_EQ(QUV::AES::decrypt(kPlain.data(), out.data(), s.len, s.bits, kKey128.data(), s.iv, s.pos), -1);
        EXPECT_EQ(out, Bytes(s.len, 0));
    }
    EXPECT_EQ(iv, kIv);

    const std::string text = log.text();
    EXPECT_NE(text.find("AES: key setup failed; key_bits: 100\n"), std::string::npos) << text;
    // Neither key nor vector reaches the log, in any spelling.
    for (const char* secret : {"2b7e1516", "2B7E1516", "+~\x15\x16"}) EXPECT_EQ(text.find(secret), std::string::npos);
}

bool contains(const unsigned char* hay, size_t n, const Bytes& needle) {
    for (size_t i = 0; i + needle.size() <= n; ++i)
        if (memcmp(hay + i, needle.data(), needle.size()) == 0) return true;
    return false;
}

TEST(AES, DestructionWipesKeyScheduleAndVector) {
    // Distinct words, so that a match cannot come from anything but this key and vector.
    const Bytes key = hex_vector("a1b2c3d4e5f60718293a4b5c6d7e8f90");
    const Bytes iv = hex_vector("f0e1d2c3b4a5968778695a4b3c2d1e0f");
    // The first round key is the key itself, kept as raw bytes or as native 32-bit words.
    Bytes key_words(16);
    for (int w = 0; w < 4; ++w) {
        const uint32_t v = (uint32_t(key[4 * w]) << 24) | (uint32_t(key[4 * w + 1]) << 16) |
                           (uint32_t(key[4 * w + 2]) << 8) | key[4 * w + 3];
        memcpy(&key_words[4 * w], &v, 4);
    }

    alignas(QUV::AES) unsigned char storage[sizeof(QUV::AES)];
    QUV::AES* aes = new (storage) QUV::AES(128, key.data(), iv.data());
    ASSERT_TRUE(aes->valid());
    ASSERT_TRUE(contains(storage, sizeof storage, iv));
    ASSERT_TRUE(contains(storage, sizeof storage, key) || contains(storage, sizeof storage, key_words));
    aes->~AES();
    EXPECT_FALSE(contains(storage, sizeof storage, iv));
    EXPECT_FALSE(contains(storage, sizeof storage, key));
    EXPECT_FALSE(contains(storage, sizeof storage, key_words));
}

TEST(AES, DeletedThroughTheCipherInterface) {
    std::unique_ptr<QUV::SymmetricCipher> c(new QUV::AES(128, kKey128.data(), kIv.data()));
    Bytes out(16);
    c->encrypt(kPlain.data(), out.data(), 16);
    EXPECT_EQ(out, prefix(kCbc, 16));
    EXPECT_EQ(c->block_size(), 16u);
}

}  // namespace
