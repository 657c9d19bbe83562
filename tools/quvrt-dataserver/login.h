#ifndef QUVRT_DATASERVER_LOGIN_H
#define QUVRT_DATASERVER_LOGIN_H

// The server's half of the Diffie-Hellman login and the table of accepted credentials.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "options.h"

typedef struct dh_st DH;

namespace QUV {
class RT_Message;
}

namespace dataserver {

enum { SALT_BYTES = 32 };

// What a credential block carried. Wiped on destruction.
struct Credentials {
    std::string ident;  // user name, or user "-" serial
    std::string password;
    uint32_t time = 0;
    Credentials() = default;
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
};

// One connection's key pair and salt.
class DhLogin {
public:
    DhLogin() = default;
    ~DhLogin();
    // Generates a key pair in the group of `bits` (1024, 1536 or 2048) and a fresh salt.
    bool start(int bits, std::string& error);
    // Generator, salt, prime (as permissions) and public value (as key) of the init message.
    void fill_init_message(QUV::RT_Message& msg) const;
    // Agrees on the key with the client's public value and decrypts the credential block.
    // true with `out` filled; false with `why`, which never holds secret material.
    bool open_credentials(const std::string& client_public_hex, const std::string& blob, Credentials& out,
                          std::string& why) const;
    const unsigned char* salt() const { return m_salt; }
    const std::string& prime_hex() const { return m_prime_hex; }

private:
    DhLogin(const DhLogin&) = delete;
    DhLogin& operator=(const DhLogin&) = delete;
    DH* m_dh = nullptr;
    unsigned char m_salt[SALT_BYTES] = {};
    std::string m_prime_hex;
    std::string m_generator_hex;
    std::string m_public_hex;
};

// Splits a decrypted credential block into its parts, checking the padding against the vector.
bool parse_credential_block(const unsigned char* plain, size_t len, const unsigned char* ivec, Credentials& out,
                            std::string& why);

class UserTable {
public:
    void add(const UserEntry& u) { m_users.push_back(u); }
    void add_token(const std::string& t) { m_tokens.push_back(t); }
    // The matching user's name, or empty. `ident` may carry "-" and a serial after the name.
    std::string check(const std::string& ident, const std::string& password) const;
    bool check_token(const std::string& token) const;

private:
    std::vector<UserEntry> m_users;
    std::vector<std::string> m_tokens;
};

}  // namespace dataserver

#endif
