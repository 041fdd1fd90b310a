#pragma once
// libpulse, opened the first time a recording needs the sound server rather than at start-up:
// linking it would load it and the ten libraries it brings (libsndfile, the codecs, ...) into
// every start of the program, and most starts never record. The headers still give the types
// and constants; the functions come from a table filled once.
#include <pulse/pulseaudio.h>

#include <string>

#include "common/result.h"

namespace kf::notes::pulse_detail {

// Every libpulse function the capture calls, without its "pa_" prefix.
#define KF_PULSE_FUNCTIONS(X)          \
    X(threaded_mainloop_new)           \
    X(threaded_mainloop_free)          \
    X(threaded_mainloop_start)         \
    X(threaded_mainloop_stop)          \
    X(threaded_mainloop_lock)          \
    X(threaded_mainloop_unlock)        \
    X(threaded_mainloop_signal)        \
    X(threaded_mainloop_get_api)       \
    X(proplist_new)                    \
    X(proplist_sets)                   \
    X(proplist_free)                   \
    X(context_new_with_proplist)       \
    X(context_set_state_callback)      \
    X(context_set_subscribe_callback)  \
    X(context_connect)                 \
    X(context_disconnect)              \
    X(context_unref)                   \
    X(context_get_state)               \
    X(context_errno)                   \
    X(context_subscribe)               \
    X(context_get_server_info)         \
    X(context_get_source_info_by_name) \
    X(context_get_sink_info_by_name)   \
    X(strerror)                        \
    X(operation_get_state)             \
    X(operation_cancel)                \
    X(operation_unref)                 \
    X(stream_new)                      \
    X(stream_set_state_callback)       \
    X(stream_set_read_callback)        \
    X(stream_connect_record)           \
    X(stream_get_state)                \
    X(stream_disconnect)               \
    X(stream_unref)                    \
    X(stream_readable_size)            \
    X(stream_peek)                     \
    X(stream_drop)                     \
    X(frame_size)                      \
    X(usec_to_bytes)                   \
    X(sample_spec_valid)

struct PulseApi {
// The argument names a member: it cannot be put in parentheses.
#define KF_PULSE_MEMBER(name) decltype(&::pa_##name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
    KF_PULSE_FUNCTIONS(KF_PULSE_MEMBER)
#undef KF_PULSE_MEMBER
};

// The table, filled at the first call (from any thread; later calls wait for the first and
// give its answer). On failure: the sentence for the person, the same on every call, and the
// library stays closed.
Result<const PulseApi*> load_pulse();

}  // namespace kf::notes::pulse_detail
