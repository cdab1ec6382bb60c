/* Standard base64 with padding, for building what an agent would send. */
#ifndef VP_TESTS_BASE64_ENCODE_H
#define VP_TESTS_BASE64_ENCODE_H

#include <string>

namespace vptest {

// Encodes three bytes at a time into four alphabet characters, then pads the tail. One leftover
// byte gives two characters and "==", two give three characters and "=". For example, "Ma" packs
// to 0x4D6100 and encodes as "TWE=". Empty input gives an empty string.
inline std::string Base64Encode(const std::string &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Casting to unsigned char first keeps bytes above 0x7F from sign-extending into the upper
        // bits.
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

}  // namespace vptest

#endif
