#ifndef ZELK_UTILS_AES_H
#define ZELK_UTILS_AES_H

#include <stddef.h>

#include "zelk/export.h"

namespace QUV {

class ZELK_API SymmetricCipher {
public:
    virtual size_t block_size() = 0;
    virtual void encrypt(const void* in, void* out, size_t len) = 0;
    virtual void decrypt(const void* in, void* out, size_t len) = 0;
    virtual ~SymmetricCipher() {}
};

// AES with a running vector: CBC while every buffer is a whole number of blocks, CFB-128 for good
// from the first buffer that is not. No padding. One object serves one stream, in one direction
// at a time. A key that cannot be scheduled leaves the object unusable (valid() false): it then
// writes zeros, never the input, so nothing passes for ciphertext.
class ZELK_API AES : public SymmetricCipher {
public:
    static const size_t BLOCK_SIZE = 16;
    // Room for one OpenSSL key schedule; the unit checks that it fits.
    enum { KEY_SCHEDULE_BYTES = 256 };

    AES(int key_bits, const void* key, const void* _ivec);
    ~AES() override;

    size_t block_size() override { return BLOCK_SIZE; }
    void encrypt(const void* in, void* out, size_t len) override;
    void decrypt(const void* in, void* out, size_t len) override;

    bool valid() const { return key_ok; }

    // One-shot forms: CBC when `len` is a multiple of 16, else CFB-128 at position *ivec_ctx (0
    // when null). `ivec` is updated in place. 0, or -1 (output zeroed) for a key that cannot be
    // scheduled, a null vector or a position outside 0..15.
    static int encrypt(const void* in, void* out, size_t len, int key_bits, const void* key, void* ivec,
                       int* ivec_ctx);
    static int decrypt(const void* in, void* out, size_t len, int key_bits, const void* key, void* ivec,
                       int* ivec_ctx);

private:
    AES(const AES&) = delete;
    AES& operator=(const AES&) = delete;

    alignas(16) unsigned char aes_enc_key[KEY_SCHEDULE_BYTES];
    alignas(16) unsigned char aes_dec_key[KEY_SCHEDULE_BYTES];
    bool stream_mode;
    bool key_ok;
    unsigned char ivec[BLOCK_SIZE];
    int ivec_ctx;
};

}  // namespace QUV

#endif
