// Sequentially consistent operations on plain words: 32-bit, 64-bit or boolean. They serve the
// fields of plain records that threads share; a class of ours uses std::atomic instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace orvplayer {

template <class Word>
bool AtomicCompareExchange(Word* target, std::type_identity_t<Word> expected,
                           std::type_identity_t<Word> desired) {
  return std::atomic_ref<Word>(*target).compare_exchange_strong(expected, desired);
}

template <class Word>
Word AtomicLoad(Word* target) {
  return std::atomic_ref<Word>(*target).load();
}

// Returns the value before the exchange.
template <class Word>
Word AtomicExchange(Word* target, std::type_identity_t<Word> value) {
  return std::atomic_ref<Word>(*target).exchange(value);
}

// Both return the new value.
inline std::uint32_t AtomicIncrement(std::uint32_t* target) {
  return ++std::atomic_ref<std::uint32_t>(*target);
}
inline std::uint32_t AtomicDecrement(std::uint32_t* target) {
  return --std::atomic_ref<std::uint32_t>(*target);
}

}  // namespace orvplayer
