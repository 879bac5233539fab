// AES block cipher, decryption direction only (the inverse cipher of
// FIPS-197): the sensor enciphers, the host only ever deciphers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvanta_comm {

template <std::size_t KeyBits>
class Aes {
  static_assert(KeyBits == 128 || KeyBits == 192 || KeyBits == 256, "AES keys are 128, 192 or 256 bits");

 public:
  static constexpr std::size_t kBlockBytes = 16;
  static constexpr std::size_t kKeyBytes = KeyBits / 8;
  static constexpr std::size_t kKeyWords = KeyBits / 32;    // Nk
  static constexpr std::size_t kRounds = kKeyWords + 6;      // Nr
  using Block = std::array<std::uint8_t, kBlockBytes>;
  using Key = std::array<std::uint8_t, kKeyBytes>;
  using RoundKeys = std::array<std::uint8_t, kBlockBytes * (kRounds + 1)>;

  static const std::array<std::uint8_t, 256> sbox;
  static const std::array<std::uint8_t, 256> inv_sbox;

  // Deciphers whole 16-byte blocks, each on its own (no chaining, no IV),
  // expanding `key` first. Throws std::invalid_argument when the input is not
  // a whole number of blocks or the key has the wrong length.
  std::vector<std::uint8_t> DecryptECB(const std::vector<std::uint8_t>& input,
                                       const std::vector<std::uint8_t>& key) const;

  void KeyExpansion(const std::uint8_t* key, RoundKeys& round_keys) const;
  // Inverse cipher of one block; `in` and `out` may be the same bytes.
  void DecryptBlock(const std::uint8_t* in, std::uint8_t* out, const RoundKeys& round_keys) const;

  std::size_t key_words() const { return key_words_; }
  std::size_t rounds() const { return rounds_; }

 private:
  using State = std::array<std::uint8_t, kBlockBytes>;  // column by column, as the input bytes

  static void AddRoundKey(State& state, const std::uint8_t* round_key);
  static void InvMixColumns(State& state);
  static void InvShiftRows(State& state);
  static void InvSubBytes(State& state);

  std::size_t key_words_ = kKeyWords;
  std::size_t rounds_ = kRounds;
};

extern template class Aes<128>;

}  // namespace sorvanta_comm
