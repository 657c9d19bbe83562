// AES cipher wrapper: CBC and CFB-128 encryption and decryption over OpenSSL.
#include "zelk/utils/AES.h"

#include <string.h>

#include <new>

#include <openssl/aes.h>
#include <openssl/crypto.h>

#include "zelk/private/log_macros.h"

namespace QUV {

namespace {

// Encrypts and decrypts buffers with AES, picking the mode from the length: whole 16-byte blocks
// go through CBC, other lengths through CFB-128, so output is as long as input and no padding is
// added. An object builds both key schedules once, then carries the vector, CFB position and mode
// from call to call, so the order and lengths of calls shape the result. The one-shot forms leave
// the vector and position with the caller and build a schedule per call. A refused key or vector
// yields zeroed output.
const char* const kSrc = "src/zelk_AES";

static_assert(sizeof(AES_KEY) <= AES::KEY_SCHEDULE_BYTES, "AES key schedule does not fit");
static_assert(alignof(AES_KEY) <= 16, "AES key schedule alignment");

// The block-level calls are deprecated in OpenSSL 3 but keep the vector and CFB position in the
// caller's hands, which a stream that mixes CBC and CFB-128 needs. Only these wrappers use them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool set_encrypt_key(const void* key, int key_bits, AES_KEY* sched) {
    return key != nullptr && AES_set_encrypt_key(static_cast<const unsigned char*>(key), key_bits, sched) == 0;
}
bool set_decrypt_key(const void* key, int key_bits, AES_KEY* sched) {
    return key != nullptr && AES_set_decrypt_key(static_cast<const unsigned char*>(key), key_bits, sched) == 0;
}
// Leaves the last ciphertext block in ivec, so the next call continues the chain. len must be a
// multiple of 16, because OpenSSL would write a full final block past a shorter output.
void cbc(const void* in, void* out, size_t len, const AES_KEY* sched, unsigned char* ivec, int enc) {
    AES_cbc_encrypt(static_cast<const unsigned char*>(in), static_cast<unsigned char*>(out), len, sched, ivec, enc);
}
// num counts the bytes already used of the current keystream block, 0 to 15, and is updated for
// the next call.
void cfb128(const void* in, void* out, size_t len, const AES_KEY* sched, unsigned char* ivec, int* num, int enc) {
    AES_cfb128_encrypt(static_cast<const unsigned char*>(in), static_cast<unsigned char*>(out), len, sched, ivec, num,
                       enc);
}
#pragma GCC diagnostic pop

// Valid only after the constructor has created an AES_KEY in these bytes.
inline AES_KEY* schedule(unsigned char* storage) {
    return std::launder(reinterpret_cast<AES_KEY*>(storage));
}

// Zeroes the output so that a caller who misses the failure doesn't take old buffer contents for a
// result.
void refuse(void* out, size_t len) {
    if (out && len) memset(out, 0, len);
}

void log_refused_key(int key_bits) {
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "AES: key setup failed; key_bits: " << key_bits << "\n");
}

// Shared by the one-shot forms. The schedule is built for this call and wiped afterwards.
int one_shot(const void* in, void* out, size_t len, int key_bits, const void* key, void* ivec, int* ivec_ctx,
             int enc) {
    int num = ivec_ctx ? *ivec_ctx : 0;
    // OpenSSL indexes the vector by the position without checking it.
    if (ivec == nullptr || num < 0 || num >= static_cast<int>(AES::BLOCK_SIZE)) {
        refuse(out, len);
        return -1;
    }
    unsigned char* iv = static_cast<unsigned char*>(ivec);
    const bool use_cbc = len % AES::BLOCK_SIZE == 0;
    AES_KEY sched;
    // Only CBC decryption needs the inverse schedule.
    const bool ok = (use_cbc && !enc) ? set_decrypt_key(key, key_bits, &sched) : set_encrypt_key(key, key_bits, &sched);
    if (!ok) {
        OPENSSL_cleanse(&sched, sizeof sched);
        log_refused_key(key_bits);
        refuse(out, len);
        return -1;
    }
    if (use_cbc) {
        cbc(in, out, len, &sched, iv, enc);
    } else {
        cfb128(in, out, len, &sched, iv, &num, enc);
        // From position 0, 20 bytes leave 4 here; 13 more would then leave 1, since 17 wraps at
        // 16.
        if (ivec_ctx) *ivec_ctx = num;
    }
    OPENSSL_cleanse(&sched, sizeof sched);
    return 0;
}

}  // namespace

const size_t AES::BLOCK_SIZE;

AES::AES(int key_bits, const void* key, const void* _ivec) : stream_mode(false), key_ok(false), ivec_ctx(0) {
    memset(ivec, 0, sizeof ivec);
    AES_KEY* enc = new (aes_enc_key) AES_KEY;
    AES_KEY* dec = new (aes_dec_key) AES_KEY;
    // The null check comes first, so the copy below never reads a missing vector.
    key_ok = _ivec != nullptr && set_encrypt_key(key, key_bits, enc) && set_decrypt_key(key, key_bits, dec);
    if (!key_ok) {
        OPENSSL_cleanse(aes_enc_key, sizeof aes_enc_key);
        OPENSSL_cleanse(aes_dec_key, sizeof aes_dec_key);
        log_refused_key(key_bits);
        return;
    }
    memcpy(ivec, _ivec, sizeof ivec);
}

AES::~AES() {
    // OPENSSL_cleanse is used because a plain memset on dying storage may be optimised away.
    OPENSSL_cleanse(aes_enc_key, sizeof aes_enc_key);
    OPENSSL_cleanse(aes_dec_key, sizeof aes_dec_key);
    OPENSSL_cleanse(ivec, sizeof ivec);
    ivec_ctx = 0;
}

void AES::encrypt(const void* in, void* out, size_t len) {
    if (!key_ok) {
        refuse(out, len);
        return;
    }
    if (stream_mode || len % BLOCK_SIZE != 0) {
        // The switch is one-way: after lengths 32 and 20, a 16-byte call also uses CFB, starting
        // at position 4. The decrypting side must switch at the same point in the data.
        stream_mode = true;
        cfb128(in, out, len, schedule(aes_enc_key), ivec, &ivec_ctx, AES_ENCRYPT);
    } else {
        cbc(in, out, len, schedule(aes_enc_key), ivec, AES_ENCRYPT);
    }
}

void AES::decrypt(const void* in, void* out, size_t len) {
    if (!key_ok) {
        refuse(out, len);
        return;
    }
    if (stream_mode || len % BLOCK_SIZE != 0) {
        stream_mode = true;
        // CFB runs the block cipher forwards in both directions.
        cfb128(in, out, len, schedule(aes_enc_key), ivec, &ivec_ctx, AES_DECRYPT);
    } else {
        cbc(in, out, len, schedule(aes_dec_key), ivec, AES_DECRYPT);
    }
}

// Touches no object state; returns 0, or -1 when the key, vector or position is refused.
int AES::encrypt(const void* in, void* out, size_t len, int key_bits, const void* key, void* ivec, int* ivec_ctx) {
    return one_shot(in, out, len, key_bits, key, ivec, ivec_ctx, AES_ENCRYPT);
}

int AES::decrypt(const void* in, void* out, size_t len, int key_bits, const void* key, void* ivec, int* ivec_ctx) {
    return one_shot(in, out, len, key_bits, key, ivec, ivec_ctx, AES_DECRYPT);
}

}  // namespace QUV
