// The 24 rounds of Keccak-f[1600] on several states side by side, written
// once for every vector form: a file includes this header after its target
// options and instantiates the rounds with its lane operations.
#pragma once

#include "fips202.h"

namespace zyn::pq {

// The permutation of the scalar code with each lane a vector (O::V) of the
// lanes of several states. O supplies the lane operations: Xor, Xor5, Chi
// (a ^ (~b & c)), Rol<n> and RoundConstant(i) in every element. Always
// inlined, so that each caller compiles it for its own instruction set.
template <typename O>
__attribute__((always_inline)) inline void KeccakRounds(typename O::V *state) {
  // The first digit of a name is the column x and the second the row y, so axy is state[x + 5 *
  // y]: a32 is state[13]. The lanes stay in locals for all the rounds and reach state again only
  // at the end.
  typename O::V a00 = state[0];
  typename O::V a10 = state[1];
  typename O::V a20 = state[2];
  typename O::V a30 = state[3];
  typename O::V a40 = state[4];
  typename O::V a01 = state[5];
  typename O::V a11 = state[6];
  typename O::V a21 = state[7];
  typename O::V a31 = state[8];
  typename O::V a41 = state[9];
  typename O::V a02 = state[10];
  typename O::V a12 = state[11];
  typename O::V a22 = state[12];
  typename O::V a32 = state[13];
  typename O::V a42 = state[14];
  typename O::V a03 = state[15];
  typename O::V a13 = state[16];
  typename O::V a23 = state[17];
  typename O::V a33 = state[18];
  typename O::V a43 = state[19];
  typename O::V a04 = state[20];
  typename O::V a14 = state[21];
  typename O::V a24 = state[22];
  typename O::V a34 = state[23];
  typename O::V a44 = state[24];
  // The second copy of the state. A round reads one copy and writes the other, because a lane is
  // still needed after its position has a new value: e30 is computed in the first block, while a30
  // is read in the second.
  typename O::V e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42, e03, e13, e23, e33, e43, e04,
      e14, e24, e34, e44;
  // c holds the column parities, d the correction for each column, and b the five moved lanes of
  // the row being built. b is reused, so each row must be finished before the next one loads it.
  typename O::V c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
  // Each pass does two rounds, a to e and then e back to a, which saves copying between them. The
  // round count must stay even for the result to end in a; the last pass starts at 22 and uses
  // constants 22 and 23.
  for (int round = 0; round < 24; round += 2) {
    // All five parities are taken from the old lanes before any lane changes.
    c0 = O::Xor5(a00, a01, a02, a03, a04);
    c1 = O::Xor5(a10, a11, a12, a13, a14);
    c2 = O::Xor5(a20, a21, a22, a23, a24);
    c3 = O::Xor5(a30, a31, a32, a33, a34);
    c4 = O::Xor5(a40, a41, a42, a43, a44);
    // Column x is corrected by the parity of column x - 1 and that of column x + 1 rotated by one,
    // with indices modulo 5: column 0 uses c4 and c1.
    d0 = O::Xor(c4, O::template Rol<1>(c1));
    d1 = O::Xor(c0, O::template Rol<1>(c2));
    d2 = O::Xor(c1, O::template Rol<1>(c3));
    d3 = O::Xor(c2, O::template Rol<1>(c4));
    d4 = O::Xor(c3, O::template Rol<1>(c0));
    // Correcting, rotating and moving a lane happen in one step. In every block the digit of b is
    // the source row, and the digit of d must match the source column: b1 takes a11 with d1. The
    // rotation count belongs to the source lane, here 44 for a11.
    b0 = O::template Rol<0>(O::Xor(a00, d0));
    b1 = O::template Rol<44>(O::Xor(a11, d1));
    b2 = O::template Rol<43>(O::Xor(a22, d2));
    b3 = O::template Rol<21>(O::Xor(a33, d3));
    b4 = O::template Rol<14>(O::Xor(a44, d4));
    // Only this lane takes the round constant.
    e00 = O::Xor(O::Chi(b0, b1, b2), O::RoundConstant(round));
    e10 = O::Chi(b1, b2, b3);
    e20 = O::Chi(b2, b3, b4);
    // The row wraps around: after b4 come b0 and b1 again.
    e30 = O::Chi(b3, b4, b0);
    e40 = O::Chi(b4, b0, b1);
    // The source column of b0 moves on by three, modulo 5, from one output row to the next: 0, 3,
    // 1, 4, 2. This row therefore starts at a30 and continues with a41, a02, a13 and a24.
    b0 = O::template Rol<28>(O::Xor(a30, d3));
    b1 = O::template Rol<20>(O::Xor(a41, d4));
    b2 = O::template Rol<3>(O::Xor(a02, d0));
    b3 = O::template Rol<45>(O::Xor(a13, d1));
    b4 = O::template Rol<61>(O::Xor(a24, d2));
    e01 = O::Chi(b0, b1, b2);
    e11 = O::Chi(b1, b2, b3);
    e21 = O::Chi(b2, b3, b4);
    e31 = O::Chi(b3, b4, b0);
    e41 = O::Chi(b4, b0, b1);
    b0 = O::template Rol<1>(O::Xor(a10, d1));
    b1 = O::template Rol<6>(O::Xor(a21, d2));
    b2 = O::template Rol<25>(O::Xor(a32, d3));
    b3 = O::template Rol<8>(O::Xor(a43, d4));
    b4 = O::template Rol<18>(O::Xor(a04, d0));
    e02 = O::Chi(b0, b1, b2);
    e12 = O::Chi(b1, b2, b3);
    e22 = O::Chi(b2, b3, b4);
    e32 = O::Chi(b3, b4, b0);
    e42 = O::Chi(b4, b0, b1);
    b0 = O::template Rol<27>(O::Xor(a40, d4));
    b1 = O::template Rol<36>(O::Xor(a01, d0));
    b2 = O::template Rol<10>(O::Xor(a12, d1));
    b3 = O::template Rol<15>(O::Xor(a23, d2));
    b4 = O::template Rol<56>(O::Xor(a34, d3));
    e03 = O::Chi(b0, b1, b2);
    e13 = O::Chi(b1, b2, b3);
    e23 = O::Chi(b2, b3, b4);
    e33 = O::Chi(b3, b4, b0);
    e43 = O::Chi(b4, b0, b1);
    b0 = O::template Rol<62>(O::Xor(a20, d2));
    b1 = O::template Rol<55>(O::Xor(a31, d3));
    b2 = O::template Rol<39>(O::Xor(a42, d4));
    b3 = O::template Rol<41>(O::Xor(a03, d0));
    b4 = O::template Rol<2>(O::Xor(a14, d1));
    e04 = O::Chi(b0, b1, b2);
    e14 = O::Chi(b1, b2, b3);
    e24 = O::Chi(b2, b3, b4);
    e34 = O::Chi(b3, b4, b0);
    e44 = O::Chi(b4, b0, b1);
    // The odd round repeats the steps above with the two copies exchanged, so a change to a
    // rotation or an index has to be made in both halves.
    c0 = O::Xor5(e00, e01, e02, e03, e04);
    c1 = O::Xor5(e10, e11, e12, e13, e14);
    c2 = O::Xor5(e20, e21, e22, e23, e24);
    c3 = O::Xor5(e30, e31, e32, e33, e34);
    c4 = O::Xor5(e40, e41, e42, e43, e44);
    d0 = O::Xor(c4, O::template Rol<1>(c1));
    d1 = O::Xor(c0, O::template Rol<1>(c2));
    d2 = O::Xor(c1, O::template Rol<1>(c3));
    d3 = O::Xor(c2, O::template Rol<1>(c4));
    d4 = O::Xor(c3, O::template Rol<1>(c0));
    b0 = O::template Rol<0>(O::Xor(e00, d0));
    b1 = O::template Rol<44>(O::Xor(e11, d1));
    b2 = O::template Rol<43>(O::Xor(e22, d2));
    b3 = O::template Rol<21>(O::Xor(e33, d3));
    b4 = O::template Rol<14>(O::Xor(e44, d4));
    // This half is the following round, hence the constant at round + 1.
    a00 = O::Xor(O::Chi(b0, b1, b2), O::RoundConstant(round + 1));
    a10 = O::Chi(b1, b2, b3);
    a20 = O::Chi(b2, b3, b4);
    a30 = O::Chi(b3, b4, b0);
    a40 = O::Chi(b4, b0, b1);
    b0 = O::template Rol<28>(O::Xor(e30, d3));
    b1 = O::template Rol<20>(O::Xor(e41, d4));
    b2 = O::template Rol<3>(O::Xor(e02, d0));
    b3 = O::template Rol<45>(O::Xor(e13, d1));
    b4 = O::template Rol<61>(O::Xor(e24, d2));
    a01 = O::Chi(b0, b1, b2);
    a11 = O::Chi(b1, b2, b3);
    a21 = O::Chi(b2, b3, b4);
    a31 = O::Chi(b3, b4, b0);
    a41 = O::Chi(b4, b0, b1);
    b0 = O::template Rol<1>(O::Xor(e10, d1));
    b1 = O::template Rol<6>(O::Xor(e21, d2));
    b2 = O::template Rol<25>(O::Xor(e32, d3));
    b3 = O::template Rol<8>(O::Xor(e43, d4));
    b4 = O::template Rol<18>(O::Xor(e04, d0));
    a02 = O::Chi(b0, b1, b2);
    a12 = O::Chi(b1, b2, b3);
    a22 = O::Chi(b2, b3, b4);
    a32 = O::Chi(b3, b4, b0);
    a42 = O::Chi(b4, b0, b1);
    b0 = O::template Rol<27>(O::Xor(e40, d4));
    b1 = O::template Rol<36>(O::Xor(e01, d0));
    b2 = O::template Rol<10>(O::Xor(e12, d1));
    b3 = O::template Rol<15>(O::Xor(e23, d2));
    b4 = O::template Rol<56>(O::Xor(e34, d3));
    a03 = O::Chi(b0, b1, b2);
    a13 = O::Chi(b1, b2, b3);
    a23 = O::Chi(b2, b3, b4);
    a33 = O::Chi(b3, b4, b0);
    a43 = O::Chi(b4, b0, b1);
    b0 = O::template Rol<62>(O::Xor(e20, d2));
    b1 = O::template Rol<55>(O::Xor(e31, d3));
    b2 = O::template Rol<39>(O::Xor(e42, d4));
    b3 = O::template Rol<41>(O::Xor(e03, d0));
    b4 = O::template Rol<2>(O::Xor(e14, d1));
    a04 = O::Chi(b0, b1, b2);
    a14 = O::Chi(b1, b2, b3);
    a24 = O::Chi(b2, b3, b4);
    a34 = O::Chi(b3, b4, b0);
    a44 = O::Chi(b4, b0, b1);
  }
  // Written back in the order of loading, so the permutation works in place.
  state[0] = a00;
  state[1] = a10;
  state[2] = a20;
  state[3] = a30;
  state[4] = a40;
  state[5] = a01;
  state[6] = a11;
  state[7] = a21;
  state[8] = a31;
  state[9] = a41;
  state[10] = a02;
  state[11] = a12;
  state[12] = a22;
  state[13] = a32;
  state[14] = a42;
  state[15] = a03;
  state[16] = a13;
  state[17] = a23;
  state[18] = a33;
  state[19] = a43;
  state[20] = a04;
  state[21] = a14;
  state[22] = a24;
  state[23] = a34;
  state[24] = a44;
}

// Lane operations of O with a fifth state in a 64-bit word beside each
// vector, so that one instance of the rounds interleaves the vector and the
// scalar instructions finely, for processors that run them side by side.
template <typename O>
struct WithOneLane {
  // One lane position of all the states: v holds the vector states' lanes and s the same lane of
  // the single state. The two never mix, as every operation below treats them separately.
  struct V {
    typename O::V v;
    uint64_t s;
  };
  // Both parts get the constant of the same round, so the single state has to be at the same round
  // as the others.
  static V RoundConstant(int i) { return {O::RoundConstant(i), kRoundConstants[i]}; }
  static V Xor(V a, V b) { return {O::Xor(a.v, b.v), a.s ^ b.s}; }
  static V Xor5(V a, V b, V c, V d, V e) { return {O::Xor5(a.v, b.v, c.v, d.v, e.v), a.s ^ b.s ^ c.s ^ d.s ^ e.s}; }
  // The scalar half must compute the same function as O::Chi. For single bits a = 1, b = 0 and c =
  // 1, both give 1 ^ (1 & 1) = 0.
  static V Chi(V a, V b, V c) { return {O::Chi(a.v, b.v, c.v), a.s ^ (~b.s & c.s)}; }
  template <int n>
  static V Rol(V x) {
    // A count of 0 needs its own branch, since the scalar form would shift a 64-bit word right by
    // 64, which is undefined.
    if constexpr (n == 0) {
      return x;
    } else {
      // The bits shifted out at the top return at the bottom: for n = 1, a scalar lane of
      // 0x8000000000000001 becomes 3.
      return {O::template Rol<n>(x.v), (x.s << n) | (x.s >> (64 - n))};
    }
  }
};

// KeccakRounds on four states in lanes (lane i of state j at lanes[4 i + j],
// O::V holding four lanes) and one more in one.
template <typename O>
__attribute__((always_inline)) inline void KeccakRoundsWithOne(uint64_t lanes[100], uint64_t one[25]) {
  using W = WithOneLane<O>;
  // Vector and word alternate in this array, unlike in lanes and one, so the states are copied in
  // and out around the rounds.
  typename W::V state[25];
  // Through this pointer vectors[i] is lanes[4 * i] to lanes[4 * i + 3], so vectors[2] covers
  // lanes 8 to 11. lanes must have the alignment of O::V, which KeccakX4State provides for 32-byte
  // vectors.
  auto *vectors = reinterpret_cast<typename O::V *>(lanes);
  for (int i = 0; i < 25; i++) state[i] = {vectors[i], one[i]};
  KeccakRounds<W>(state);
  for (int i = 0; i < 25; i++) {
    // Both results replace their inputs, so the caller finds the four states and the single one
    // each advanced by one full permutation.
    vectors[i] = state[i].v;
    one[i] = state[i].s;
  }
}

}  // namespace zyn::pq
