/*
 * Deciphers AES blocks in software, using lookup tables computed at compile time from arithmetic
 * in GF(2^8). DecryptECB checks its arguments, expands the key once and hands each 16-byte block
 * to DecryptBlock, which undoes the rounds from the last round key back to the first. Key
 * expansion has to come before DecryptBlock, and one expanded key serves any number of blocks. The
 * work changes no members: state and round keys live with the caller or on the stack.
 */
#include "protocols/aes.h"

#include <stdexcept>

namespace sorvanta_comm {
namespace {

// Multiplies by x in the field: a bit shifted out of the top is folded back as 0x1B, so 0x40 gives
// 0x80 and 0x80 gives 0x1B.
constexpr std::uint8_t xtime(std::uint8_t b) {
  return static_cast<std::uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1B : 0x00));
}

// Shift-and-add multiplication with XOR as the addition. For 0x80 times 3, the low bit adds 0x80,
// `a` becomes 0x1B, and the next bit adds that, giving 0x9B.
constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  while (b) {
    if (b & 1) product ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return product;
}

constexpr std::uint8_t gf_inverse(std::uint8_t a) {
  if (a == 0) return 0;
  // a^254 = a^-1 in GF(2^8).
  std::uint8_t result = 1;
  std::uint8_t power = a;
  // Square-and-multiply: 254 is binary 11111110, so the first pass only squares and the other
  // seven multiply in a^2, a^4 and so on up to a^128.
  for (int e = 254; e; e >>= 1) {
    if (e & 1) result = gf_mul(result, power);
    power = gf_mul(power, power);
  }
  return result;
}

constexpr std::uint8_t rotl8(std::uint8_t b, int n) {
  return static_cast<std::uint8_t>((b << n) | (b >> (8 - n)));
}

// The S-box is the affine map of the multiplicative inverse; deriving it
// keeps the 512 table bytes free of transcription slips.
constexpr std::array<std::uint8_t, 256> make_sbox() {
  std::array<std::uint8_t, 256> table{};
  for (int x = 0; x < 256; ++x) {
    const std::uint8_t inv = gf_inverse(static_cast<std::uint8_t>(x));
    // For x = 1 the inverse is 1: 0x01 ^ 0x02 ^ 0x04 ^ 0x08 ^ 0x10 is 0x1F, and XOR with 0x63
    // gives 0x7C.
    table[x] = static_cast<std::uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^
                                         rotl8(inv, 4) ^ 0x63);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kSbox = make_sbox();

constexpr std::array<std::uint8_t, 256> make_inv_sbox() {
  std::array<std::uint8_t, 256> table{};
  // The S-box is a permutation, so each slot is written exactly once; kSbox[0] is 0x63, hence
  // entry 0x63 becomes 0.
  for (int x = 0; x < 256; ++x) table[kSbox[x]] = static_cast<std::uint8_t>(x);
  return table;
}

// Products by the inverse mix-columns coefficients, so a column costs
// sixteen look-ups rather than sixteen field multiplications.
constexpr std::array<std::uint8_t, 256> make_product_table(std::uint8_t factor) {
  std::array<std::uint8_t, 256> table{};
  for (int x = 0; x < 256; ++x) table[x] = gf_mul(static_cast<std::uint8_t>(x), factor);
  return table;
}

constexpr std::array<std::uint8_t, 256> kMul9 = make_product_table(0x09);
constexpr std::array<std::uint8_t, 256> kMul11 = make_product_table(0x0B);
constexpr std::array<std::uint8_t, 256> kMul13 = make_product_table(0x0D);
constexpr std::array<std::uint8_t, 256> kMul14 = make_product_table(0x0E);

static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);

}  // namespace

template <std::size_t KeyBits>
const std::array<std::uint8_t, 256> Aes<KeyBits>::sbox = kSbox;

template <std::size_t KeyBits>
const std::array<std::uint8_t, 256> Aes<KeyBits>::inv_sbox = make_inv_sbox();

template <std::size_t KeyBits>
std::vector<std::uint8_t> Aes<KeyBits>::DecryptECB(const std::vector<std::uint8_t>& input,
                                                   const std::vector<std::uint8_t>& key) const {
  if (key.size() != kKeyBytes) throw std::invalid_argument("AES key has the wrong length");
  if (input.size() % kBlockBytes != 0) {
    throw std::invalid_argument("AES input is not a whole number of blocks");
  }
  RoundKeys round_keys;
  KeyExpansion(key.data(), round_keys);
  std::vector<std::uint8_t> output(input.size());
  for (std::size_t offset = 0; offset < input.size(); offset += kBlockBytes) {
    DecryptBlock(input.data() + offset, output.data() + offset, round_keys);
  }
  return output;
}

// Each new word is the word one key length back XORed with the previous word, which is transformed
// first at key-length boundaries. A 128-bit key yields 44 words, or 176 bytes; `key` must supply
// kKeyBytes bytes.
template <std::size_t KeyBits>
void Aes<KeyBits>::KeyExpansion(const std::uint8_t* key, RoundKeys& round_keys) const {
  constexpr std::size_t total_words = 4 * (kRounds + 1);
  for (std::size_t i = 0; i < kKeyBytes; ++i) round_keys[i] = key[i];
  std::uint8_t rcon = 0x01;
  for (std::size_t i = kKeyWords; i < total_words; ++i) {
    std::uint8_t word[4];
    for (int b = 0; b < 4; ++b) word[b] = round_keys[4 * (i - 1) + b];
    if (i % kKeyWords == 0) {
      // RotWord, SubWord, then Rcon on the first byte.
      const std::uint8_t first = word[0];
      // This overwrites word[0], so its old value had to be saved for word[3].
      word[0] = static_cast<std::uint8_t>(sbox[word[1]] ^ rcon);
      word[1] = sbox[word[2]];
      word[2] = sbox[word[3]];
      word[3] = sbox[first];
      // Doubling in the field runs 0x01, 0x02 up to 0x80, then 0x1B and 0x36, the tenth and last
      // constant a 128-bit key uses.
      rcon = xtime(rcon);
    } else if (kKeyWords > 6 && i % kKeyWords == 4) {
      // Reached only with 256-bit keys, whose eight-word stride gets an extra substitution
      // halfway.
      for (auto& b : word) b = sbox[b];
    }
    for (int b = 0; b < 4; ++b) {
      round_keys[4 * i + b] = static_cast<std::uint8_t>(round_keys[4 * (i - kKeyWords) + b] ^ word[b]);
    }
  }
}

template <std::size_t KeyBits>
void Aes<KeyBits>::DecryptBlock(const std::uint8_t* in, std::uint8_t* out,
                                const RoundKeys& round_keys) const {
  State state;
  for (std::size_t i = 0; i < kBlockBytes; ++i) state[i] = in[i];
  AddRoundKey(state, round_keys.data() + kRounds * kBlockBytes);
  // The counter is unsigned, so the loop must end at 1. Round key 0 is applied afterwards without
  // column mixing, since enciphering starts with a bare key addition.
  for (std::size_t round = kRounds - 1; round >= 1; --round) {
    InvShiftRows(state);
    InvSubBytes(state);
    // The key goes in before the mixing is undone; swapping the two steps would need round keys
    // that had themselves passed through InvMixColumns.
    AddRoundKey(state, round_keys.data() + round * kBlockBytes);
    InvMixColumns(state);
  }
  InvShiftRows(state);
  InvSubBytes(state);
  AddRoundKey(state, round_keys.data());
  for (std::size_t i = 0; i < kBlockBytes; ++i) out[i] = state[i];
}

template <std::size_t KeyBits>
void Aes<KeyBits>::AddRoundKey(State& state, const std::uint8_t* round_key) {
  for (std::size_t i = 0; i < kBlockBytes; ++i) state[i] ^= round_key[i];
}

template <std::size_t KeyBits>
void Aes<KeyBits>::InvMixColumns(State& state) {
  for (std::size_t c = 0; c < 4; ++c) {
    std::uint8_t* column = state.data() + 4 * c;
    // All four bytes are saved first because every output byte depends on each of them.
    const std::uint8_t a0 = column[0], a1 = column[1], a2 = column[2], a3 = column[3];
    column[0] = kMul14[a0] ^ kMul11[a1] ^ kMul13[a2] ^ kMul9[a3];
    column[1] = kMul9[a0] ^ kMul14[a1] ^ kMul11[a2] ^ kMul13[a3];
    column[2] = kMul13[a0] ^ kMul9[a1] ^ kMul14[a2] ^ kMul11[a3];
    column[3] = kMul11[a0] ^ kMul13[a1] ^ kMul9[a2] ^ kMul14[a3];
  }
}

template <std::size_t KeyBits>
void Aes<KeyBits>::InvShiftRows(State& state) {
  // Byte (row r, column c) sits at 4c + r; row r moves r columns right.
  const State before = state;
  for (std::size_t r = 1; r < 4; ++r) {
    // With r = 1 and c = 3, byte 13 wraps round to byte 1; reading from the copy keeps moved bytes
    // from being read again.
    for (std::size_t c = 0; c < 4; ++c) state[4 * ((c + r) % 4) + r] = before[4 * c + r];
  }
}

template <std::size_t KeyBits>
void Aes<KeyBits>::InvSubBytes(State& state) {
  for (auto& b : state) b = inv_sbox[b];
}

template class Aes<128>;

}  // namespace sorvanta_comm
