// The built-in score: five constant text tracks, one character per step.
// A letter is a note (see note_semitone), a full stop is a rest.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace synth {

// Melody, 32 rows of 16 steps.
inline constexpr char lead_track[] =
    "................" "................" "................" "................"  // rows 0-3
    "................" "................" "................" "................"  // rows 4-7
    "................" "................" "................" "................"  // rows 8-11
    "................" "................" "................" "................"  // rows 12-15
    "J..H..M........."  // row 16
    "J..H..E........."
    "F..E..A........."
    "F..E..J........."
    "H..E..O........."  // row 20
    "H..E..C........."
    "H..F..x........."  // the lower-case x sounds one semitone under A
    "H..F..L........."
    "J..H..M........."  // row 24: rows 16-23 again
    "J..H..E........."
    "F..E..A........."
    "F..E..J........."
    "H..E..O........."  // row 28
    "H..E..C........."
    "H..F..x........."
    "H..F..L.........";

// Bass line, 32 rows of 16 steps.
inline constexpr char bass_track[] =
    "................" "................" "................" "................"  // rows 0-3
    "................" "................" "................" "................"  // rows 4-7
    "j.jv.j.vj.jv.j.v" "j.jv.j.vj.jv.j.v"  // rows 8, 9
    "f.fr.f.rf.fr.f.r" "f.fr.f.rf.fr.f.r"  // rows 10, 11
    "e.eq.e.qe.eq.e.q" "e.eq.e.qe.eq.e.q"  // rows 12, 13
    "h.ht.h.th.ht.h.t" "h.ht.h.th.ht.h.t"  // rows 14, 15
    "j.jv.j.vj.jv.j.v" "j.jv.j.vj.jv.j.v"  // rows 16, 17
    "f.fr.f.rf.fr.f.r" "f.fr.f.rf.fr.f.r"  // rows 18, 19
    "e.eq.e.qe.eq.e.q" "e.eq.e.qe.eq.e.q"  // rows 20, 21
    "h.ht.h.th.ht.h.t" "h.ht.h.th.ht.h.t"  // rows 22, 23
    "................" "................" "................" "................"  // rows 24-27
    "................" "................" "................" "................";  // rows 28-31

// The three chord voices, 8 rows of 16 steps each.
inline constexpr char chord_voice_0[] =
    "v..v..q.v..v..q." "v..v..q.v..v..q."
    "r..r..m.r..r..m." "r..r..m.r..r..m."
    "q..q..l.q..q..l." "q..q..l.q..q..l."
    "t..t..o.t..t..o." "t..t..o.t..t..o.";
inline constexpr char chord_voice_1[] =
    "J.J.....J.J....." "J.J.....J.J....."
    "F.F.....F.F....." "F.F.....F.F....."
    "E.E.....E.E....." "E.E.....E.E....."
    "H.H.....H.H....." "H.H.....H.H.....";
inline constexpr char chord_voice_2[] =
    "M.M.....M.M....." "M.M.....M.M....."
    "J.J.....J.J....." "J.J.....J.J....."
    "H.H.....H.H....." "H.H.....H.H....."
    "L.L.....L.L....." "L.L.....L.L.....";

inline constexpr std::array<const char*, 3> chord_tracks = {chord_voice_0, chord_voice_1,
                                                           chord_voice_2};

// Track lengths in steps, counted by the compiler: the audio callback reads them on
// SDL's thread from its first buffer on, and a length worked out at start-up would be
// one more thing that has to be ready before the device opens. Keep them constexpr.
inline constexpr std::int32_t lead_length =
    static_cast<std::int32_t>(std::string_view(lead_track).size());
inline constexpr std::int32_t bass_length =
    static_cast<std::int32_t>(std::string_view(bass_track).size());
inline constexpr std::int32_t chord_length =
    static_cast<std::int32_t>(std::string_view(chord_voice_0).size());  // serves all three voices

static_assert(lead_length == 512 && bass_length == 512 && chord_length == 128);
static_assert(std::string_view(chord_voice_1).size() == 128 &&
              std::string_view(chord_voice_2).size() == 128);

inline constexpr char rest = '.';

}  // namespace synth
