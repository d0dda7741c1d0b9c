// Uniqueness-breaking events: a fork of the process or a snapshot-and-resume of the virtual machine
// may leave a random generator's state existing twice. Two detectors (a wipe-on-fork page and the
// VM generation counter of "/dev/sysgenid") are folded into one UBE generation number; a change of
// that number tells the generator to reseed. Internal to the library.
#pragma once

#include <cstdint>

namespace orv_lc {

// 1 and the current UBE generation in *out; 0 when detection is unavailable (out unchanged), which
// the caller must treat as a possible event. A null out fails with error (14, 67).
int ube_get_generation(uint64_t* out);
// The fork generation: 1 after set-up, +1 for each fork seen (wrapping to 1); 0 without detector.
uint64_t ube_fork_generation();
// 1 with the device's counter when mapped; 1 with 0 when the device is absent; 0 with 0 when it
// exists but cannot be used.
int ube_vm_generation(uint32_t* out);
// 1 when "/dev/sysgenid" exists (usable or not).
int ube_vm_detector_present();

// Fork handlers of the random generator's (which call them inside its own, after its locks): the
// prepare step takes every detector lock for writing, the parent step releases them, the child
// step makes them anew.
void ube_fork_prepare();
void ube_fork_parent();
void ube_fork_child();

// Testing switches (nothing in the library sets them). Each is read under its own lock.
// Disables the fork detector: the fork generation reads 0.
void ube_testing_disable_fork_detection(bool disabled);
// Replaces the fork generation reading by `value` while `enabled`.
void ube_testing_override_fork_generation(bool enabled, uint64_t value);
// Replaces the VM detector: while `enabled`, the device counts as present, reads `value`, and the
// reading succeeds only when `usable`.
void ube_testing_override_vm(bool enabled, bool usable, uint32_t value);

}  // namespace orv_lc
