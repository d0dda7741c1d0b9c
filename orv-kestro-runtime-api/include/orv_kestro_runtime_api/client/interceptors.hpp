// Interceptors: objects with a name and nineteen hooks that the orchestrator calls at fixed points
// of an operation run. Each hook gets a view of the run's context (what exists at that point),
// the runtime components (all but read_before_execution) and the configuration bag; a hook an
// interceptor does not override does nothing and succeeds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_runtime_api/client/common.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_runtime_api::client::interceptors {

using context::AfterDeserializationView;
using context::BeforeDeserializationView;
using context::BeforeDeserializationViewMut;
using context::BeforeSerializationView;
using context::BeforeSerializationViewMut;
using context::BeforeTransmitView;
using context::BeforeTransmitViewMut;
using context::CompletionView;
using context::CompletionViewMut;
using runtime_components::RuntimeComponents;

// Base class of every interceptor. The hooks are const and run through shared const handles, so
// what one hook wants to pass to a later one goes into the mutable ConfigBag, which even the read
// hooks receive. An override must repeat the exact signature, best with `override`: a near miss
// only hides the base hook, and the do-nothing default then succeeds silently. A new hook also
// needs a forwarder in SharedInterceptor, or the wrapper would run this default instead of the
// wrapped interceptor's code, and normally its own InterceptorErrorKind.
class Intercept {
public:
    virtual ~Intercept() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    // The result is a non-owning view, so an override must return text that outlives the call,
    // such as a literal or a member string, not a local one.
    virtual std::string_view name() const = 0;

    // The hooks in orchestrator order.
    virtual Fallible read_before_execution(const BeforeSerializationView&, ConfigBag&) const { return {}; }
    // The first hook that may change anything but the bag: input_mut() edits the input in the
    // run's own slot, so read_before_serialization, which comes next, sees the changed input.
    virtual Fallible modify_before_serialization(BeforeSerializationViewMut&, const RuntimeComponents&,
                                                 ConfigBag&) const {
        return {};
    }
    virtual Fallible read_before_serialization(const BeforeSerializationView&, const RuntimeComponents&,
                                               ConfigBag&) const {
        return {};
    }
    // From here through read_before_transmit the view offers the request and no longer the input;
    // a hook that needs something from the input later has to put it in the bag earlier.
    virtual Fallible read_after_serialization(const BeforeTransmitView&, const RuntimeComponents&,
                                              ConfigBag&) const {
        return {};
    }
    virtual Fallible modify_before_retry_loop(BeforeTransmitViewMut&, const RuntimeComponents&,
                                              ConfigBag&) const {
        return {};
    }
    virtual Fallible read_before_attempt(const BeforeTransmitView&, const RuntimeComponents&,
                                         ConfigBag&) const {
        return {};
    }
    // Edits made through request_mut() change the run's current request, not the separate copy
    // that OrchestratorContext keeps as its checkpoint. When a rewind restores the request from
    // that checkpoint, edits made since it was saved are gone, so an override should not assume
    // that its change from an earlier attempt is still there.
    virtual Fallible modify_before_signing(BeforeTransmitViewMut&, const RuntimeComponents&,
                                           ConfigBag&) const {
        return {};
    }
    virtual Fallible read_before_signing(const BeforeTransmitView&, const RuntimeComponents&,
                                         ConfigBag&) const {
        return {};
    }
    // Takes the read-only view, but modify_before_transmit follows it and can still change the
    // request, so what is seen here need not be the final form.
    virtual Fallible read_after_signing(const BeforeTransmitView&, const RuntimeComponents&,
                                        ConfigBag&) const {
        return {};
    }
    virtual Fallible modify_before_transmit(BeforeTransmitViewMut&, const RuntimeComponents&,
                                            ConfigBag&) const {
        return {};
    }
    virtual Fallible read_before_transmit(const BeforeTransmitView&, const RuntimeComponents&,
                                          ConfigBag&) const {
        return {};
    }
    // The view now switches to the response and has no accessor for the request.
    virtual Fallible read_after_transmit(const BeforeDeserializationView&, const RuntimeComponents&,
                                         ConfigBag&) const {
        return {};
    }
    virtual Fallible modify_before_deserialization(BeforeDeserializationViewMut&, const RuntimeComponents&,
                                                   ConfigBag&) const {
        return {};
    }
    virtual Fallible read_before_deserialization(const BeforeDeserializationView&, const RuntimeComponents&,
                                                 ConfigBag&) const {
        return {};
    }
    // The outcome seen here can be an error as well as an output, so test it before taking the
    // value. This is also the one view that offers the whole OrchestratorContext, and its
    // context() may be null. There is no modify hook beside this one; the outcome can first be
    // changed in modify_before_attempt_completion.
    virtual Fallible read_after_deserialization(const AfterDeserializationView&, const RuntimeComponents&,
                                                ConfigBag&) const {
        return {};
    }
    // Each accessor of the completion view returns a pointer that is null when the slot is empty,
    // so test it before use. Through output_or_error_mut() a hook can turn a recorded error into
    // an output or the reverse, but it can't fill an empty slot, since it then gets only null.
    virtual Fallible modify_before_attempt_completion(CompletionViewMut&, const RuntimeComponents&,
                                                      ConfigBag&) const {
        return {};
    }
    virtual Fallible read_after_attempt(const CompletionView&, const RuntimeComponents&, ConfigBag&) const {
        return {};
    }
    // Works on the same slots as modify_before_attempt_completion, with the same null rules, but
    // for the operation as a whole; read_after_execution then sees whatever outcome this hook
    // leaves.
    virtual Fallible modify_before_completion(CompletionViewMut&, const RuntimeComponents&,
                                              ConfigBag&) const {
        return {};
    }
    virtual Fallible read_after_execution(const CompletionView&, const RuntimeComponents&, ConfigBag&) const {
        return {};
    }
};

/// The switch for one interceptor type: stored (not explicitly unset) with `enabled == false`,
/// the interceptor sits out the run. Nothing in the system stores one; tests and callers may.
template <class T>
struct InterceptorSwitch {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    // A default-made switch leaves the interceptor on, just as having no switch does. T appears in
    // no member: it only makes a separate type for each interceptor, so that turning one off does
    // not touch the others.
    bool enabled = true;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("InterceptorSwitch").field("enabled", enabled).finish();
    }
};
// Only builds the switch; it takes effect once the caller stores it in the configuration bag. T
// can't be deduced and must be named, and it has to be the exact type that was given to
// SharedInterceptor: a switch for a base or derived class is a different type, which the check
// does not look up.
template <class T>
InterceptorSwitch<T> disable_interceptor() {
    return InterceptorSwitch<T>{false};
}

/// An interceptor with its enable check over the configuration bag. Implements Intercept by
/// forwarding. Prints SharedInterceptor { interceptor: <inner> }.
class SharedInterceptor final : public Intercept {
public:
    using Check = std::function<bool(const ConfigBag&)>;

    /// Wraps the interceptor with the standard check: enabled unless the bag holds a switch for T
    /// that turns it off.
    template <class T>
    requires std::derived_from<T, Intercept> &&
        (!std::same_as<T, SharedInterceptor>)explicit SharedInterceptor(T interceptor)
        : interceptor_(std::make_shared<const T>(std::move(interceptor))),
          check_(std::make_shared<const Check>([](const ConfigBag& cfg) {
              // T is fixed when the wrapper is built, so the check needs no captured state and
              // looks at the bag afresh on each call. With no switch, load gives null and the
              // result is true; with disable_interceptor<T>() stored, s->enabled is false and so
              // is the result.
              const auto* s = cfg.load<InterceptorSwitch<T>>();
              return s == nullptr || s->enabled;
          })) {}
    // For an interceptor that is already shared or needs its own rule. Switches in the bag count
    // here only if the given check looks at them. The pointer must not be null, as the hooks
    // dereference it without a test, and the check must not be empty, since calling an empty
    // std::function throws std::bad_function_call.
    SharedInterceptor(std::shared_ptr<const Intercept> interceptor, Check check)
        : interceptor_(std::move(interceptor)), check_(std::make_shared<const Check>(std::move(check))) {}

    // Asks only this wrapper's check. If the wrapped interceptor is itself a SharedInterceptor,
    // handed over as a shared pointer, its own check is not consulted.
    bool enabled(const ConfigBag& cfg) const { return (*check_)(cfg); }
    /// The interceptor when its check accepts the bag, else null.
    const Intercept* if_enabled(const ConfigBag& cfg) const {
        // The raw pointer carries no ownership: it stays valid only while this wrapper or another
        // holder of the shared pointer lives.
        return enabled(cfg) ? interceptor_.get() : nullptr;
    }
    const std::shared_ptr<const Intercept>& interceptor() const noexcept { return interceptor_; }

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        // Prints only the wrapped interceptor; the check is a std::function and has no readable
        // form.
        f.debug_struct("SharedInterceptor").field("interceptor", *interceptor_).finish();
    }
    // The view points into whatever storage the wrapped interceptor returned, so it must not be
    // kept beyond that interceptor's life.
    std::string_view name() const override { return interceptor_->name(); }

    // None of the forwarding hooks looks at the check: called directly, they run the wrapped
    // interceptor even when its switch is off. A caller that honours the switch has to go through
    // enabled() or if_enabled() first.
    Fallible read_before_execution(const BeforeSerializationView& c, ConfigBag& b) const override {
        return interceptor_->read_before_execution(c, b);
    }
    // The view is passed on by reference, so changes made by the wrapped interceptor land in the
    // same slots the caller's view refers to, and its error comes back as it is, without a name or
    // a kind added.
    Fallible modify_before_serialization(BeforeSerializationViewMut& c, const RuntimeComponents& r,
                                         ConfigBag& b) const override {
        return interceptor_->modify_before_serialization(c, r, b);
    }
    Fallible read_before_serialization(const BeforeSerializationView& c, const RuntimeComponents& r,
                                       ConfigBag& b) const override {
        return interceptor_->read_before_serialization(c, r, b);
    }
    Fallible read_after_serialization(const BeforeTransmitView& c, const RuntimeComponents& r,
                                      ConfigBag& b) const override {
        return interceptor_->read_after_serialization(c, r, b);
    }
    Fallible modify_before_retry_loop(BeforeTransmitViewMut& c, const RuntimeComponents& r,
                                      ConfigBag& b) const override {
        return interceptor_->modify_before_retry_loop(c, r, b);
    }
    Fallible read_before_attempt(const BeforeTransmitView& c, const RuntimeComponents& r,
                                 ConfigBag& b) const override {
        return interceptor_->read_before_attempt(c, r, b);
    }
    Fallible modify_before_signing(BeforeTransmitViewMut& c, const RuntimeComponents& r,
                                   ConfigBag& b) const override {
        return interceptor_->modify_before_signing(c, r, b);
    }
    Fallible read_before_signing(const BeforeTransmitView& c, const RuntimeComponents& r,
                                 ConfigBag& b) const override {
        return interceptor_->read_before_signing(c, r, b);
    }
    Fallible read_after_signing(const BeforeTransmitView& c, const RuntimeComponents& r,
                                ConfigBag& b) const override {
        return interceptor_->read_after_signing(c, r, b);
    }
    Fallible modify_before_transmit(BeforeTransmitViewMut& c, const RuntimeComponents& r,
                                    ConfigBag& b) const override {
        return interceptor_->modify_before_transmit(c, r, b);
    }
    Fallible read_before_transmit(const BeforeTransmitView& c, const RuntimeComponents& r,
                                  ConfigBag& b) const override {
        return interceptor_->read_before_transmit(c, r, b);
    }
    Fallible read_after_transmit(const BeforeDeserializationView& c, const RuntimeComponents& r,
                                 ConfigBag& b) const override {
        return interceptor_->read_after_transmit(c, r, b);
    }
    Fallible modify_before_deserialization(BeforeDeserializationViewMut& c, const RuntimeComponents& r,
                                           ConfigBag& b) const override {
        return interceptor_->modify_before_deserialization(c, r, b);
    }
    Fallible read_before_deserialization(const BeforeDeserializationView& c, const RuntimeComponents& r,
                                         ConfigBag& b) const override {
        return interceptor_->read_before_deserialization(c, r, b);
    }
    Fallible read_after_deserialization(const AfterDeserializationView& c, const RuntimeComponents& r,
                                        ConfigBag& b) const override {
        return interceptor_->read_after_deserialization(c, r, b);
    }
    Fallible modify_before_attempt_completion(CompletionViewMut& c, const RuntimeComponents& r,
                                              ConfigBag& b) const override {
        return interceptor_->modify_before_attempt_completion(c, r, b);
    }
    Fallible read_after_attempt(const CompletionView& c, const RuntimeComponents& r,
                                ConfigBag& b) const override {
        return interceptor_->read_after_attempt(c, r, b);
    }
    Fallible modify_before_completion(CompletionViewMut& c, const RuntimeComponents& r,
                                      ConfigBag& b) const override {
        return interceptor_->modify_before_completion(c, r, b);
    }
    Fallible read_after_execution(const CompletionView& c, const RuntimeComponents& r,
                                  ConfigBag& b) const override {
        return interceptor_->read_after_execution(c, r, b);
    }

private:
    // Shared and const, so copies of the wrapper refer to one interceptor object; any state that
    // object changes inside its const hooks is common to all of them.
    std::shared_ptr<const Intercept> interceptor_;
    // Held through a shared pointer so that copying the wrapper raises a reference count instead
    // of copying the std::function and its captures.
    std::shared_ptr<const Check> check_;
};

/// The kind of a failed hook (numbered like the hooks, from 0) or of a context access that found
/// nothing (the last four).
enum class InterceptorErrorKind : std::uint8_t {
    // The order must stay that of the hooks in Intercept, since the values are implied by
    // position: this is 0 and ReadAfterExecution, the nineteenth, is 18. A kind inserted in the
    // middle shifts every later number.
    ReadBeforeExecution,
    ModifyBeforeSerialization,
    ReadBeforeSerialization,
    ReadAfterSerialization,
    ModifyBeforeRetryLoop,
    ReadBeforeAttempt,
    ModifyBeforeSigning,
    ReadBeforeSigning,
    ReadAfterSigning,
    ModifyBeforeTransmit,
    ReadBeforeTransmit,
    ReadAfterTransmit,
    ModifyBeforeDeserialization,
    ReadBeforeDeserialization,
    ReadAfterDeserialization,
    ModifyBeforeAttemptCompletion,
    ReadAfterAttempt,
    ModifyBeforeCompletion,
    ReadAfterExecution,
    // The access kinds start at 19, directly after the last hook, so a kind belongs to a hook
    // exactly when its value is at most 18.
    InvalidRequestAccess,
    InvalidResponseAccess,
    InvalidInputAccess,
    InvalidOutputAccess,
};

/// "ReadBeforeExecution", ...
std::string_view kind_name(InterceptorErrorKind kind) noexcept;
/// The kind's text: " read_before_execution interceptor encountered an error", ...,
/// "tried to access the request before request serialization", ...
std::string_view kind_text(InterceptorErrorKind kind) noexcept;

/// A failed hook: its kind, the interceptor's name and the hook's own error. Displays the name
/// followed by the kind's text (hook kinds) or the text alone (access kinds); the cause is the
/// hook's error.
class InterceptorError final : public orv_kestro_types::ErrorBase<InterceptorError> {
public:
    // Not explicit on purpose of use: the access factories below return a braced list, which
    // compiles only while this constructor allows implicit conversion.
    InterceptorError(InterceptorErrorKind kind, std::optional<std::string> interceptor_name, BoxError source)
        : kind_(kind), interceptor_name_(std::move(interceptor_name)), source_(std::move(source)) {}

// Makes one named factory per hook, so the hook's name and its kind are paired in a single place.
// For example, the pair (read_before_attempt, ReadBeforeAttempt) becomes a static
// read_before_attempt(name, source) that returns an error of kind ReadBeforeAttempt. The macro is
// undefined after the list so that it does not leak into files that include this header.
#define ORV_INTERCEPTOR_ERROR_CTOR(fn, kind)                                                                 \
    static InterceptorError fn(std::optional<std::string> interceptor_name, BoxError source) {               \
        return InterceptorError(InterceptorErrorKind::kind, std::move(interceptor_name), std::move(source)); \
    }
    ORV_INTERCEPTOR_ERROR_CTOR(read_before_execution, ReadBeforeExecution)
    ORV_INTERCEPTOR_ERROR_CTOR(modify_before_serialization, ModifyBeforeSerialization)
    ORV_INTERCEPTOR_ERROR_CTOR(read_before_serialization, ReadBeforeSerialization)
    ORV_INTERCEPTOR_ERROR_CTOR(read_after_serialization, ReadAfterSerialization)
    ORV_INTERCEPTOR_ERROR_CTOR(modify_before_retry_loop, ModifyBeforeRetryLoop)
    ORV_INTERCEPTOR_ERROR_CTOR(read_before_attempt, ReadBeforeAttempt)
    ORV_INTERCEPTOR_ERROR_CTOR(modify_before_signing, ModifyBeforeSigning)
    ORV_INTERCEPTOR_ERROR_CTOR(read_before_signing, ReadBeforeSigning)
    ORV_INTERCEPTOR_ERROR_CTOR(read_after_signing, ReadAfterSigning)
    ORV_INTERCEPTOR_ERROR_CTOR(modify_before_transmit, ModifyBeforeTransmit)
    ORV_INTERCEPTOR_ERROR_CTOR(read_before_transmit, ReadBeforeTransmit)
    ORV_INTERCEPTOR_ERROR_CTOR(read_after_transmit, ReadAfterTransmit)
    ORV_INTERCEPTOR_ERROR_CTOR(modify_before_deserialization, ModifyBeforeDeserialization)
    ORV_INTERCEPTOR_ERROR_CTOR(read_before_deserialization, ReadBeforeDeserialization)
    ORV_INTERCEPTOR_ERROR_CTOR(read_after_deserialization, ReadAfterDeserialization)
    ORV_INTERCEPTOR_ERROR_CTOR(modify_before_attempt_completion, ModifyBeforeAttemptCompletion)
    ORV_INTERCEPTOR_ERROR_CTOR(read_after_attempt, ReadAfterAttempt)
    ORV_INTERCEPTOR_ERROR_CTOR(modify_before_completion, ModifyBeforeCompletion)
    ORV_INTERCEPTOR_ERROR_CTOR(read_after_execution, ReadAfterExecution)
#undef ORV_INTERCEPTOR_ERROR_CTOR
    static InterceptorError invalid_request_access() {
        // An access error comes from no particular interceptor and has no underlying error, hence
        // the empty name and the null source; source() then returns null, which ends the cause
        // chain here.
        return {InterceptorErrorKind::InvalidRequestAccess, std::nullopt, nullptr};
    }
    static InterceptorError invalid_response_access() {
        return {InterceptorErrorKind::InvalidResponseAccess, std::nullopt, nullptr};
    }
    static InterceptorError invalid_input_access() {
        return {InterceptorErrorKind::InvalidInputAccess, std::nullopt, nullptr};
    }
    static InterceptorError invalid_output_access() {
        return {InterceptorErrorKind::InvalidOutputAccess, std::nullopt, nullptr};
    }

    InterceptorErrorKind kind() const noexcept { return kind_; }
    const std::optional<std::string>& interceptor_name() const noexcept { return interceptor_name_; }

    std::string display() const override;
    /// InterceptorError { kind: ReadAfterAttempt, interceptor_name: Some("x"), source: Some(..) }
    std::string debug() const override;
    // Lends a pointer to the error this object owns; it is valid only as long as this object is,
    // and null when there is no cause.
    const Error* source() const noexcept override { return source_.get(); }

private:
    InterceptorErrorKind kind_;
    // Empty when no interceptor is known, as in the access errors; code that reads it through
    // interceptor_name() has to test it first.
    std::optional<std::string> interceptor_name_;
    BoxError source_;
};

/// An interceptor's own message in front of an underlying error. Displays the context alone;
/// the cause is the underlying error.
class ContextAttachedError final : public orv_kestro_types::ErrorBase<ContextAttachedError> {
public:
    ContextAttachedError(std::string context, BoxError source)
        : context_(std::move(context)), source_(std::move(source)) {}
    // Leaves the cause out, so a caller that logs only this text loses the underlying error;
    // follow source() to report it too.
    std::string display() const override { return context_; }
    /// ContextAttachedError { context: "..", source: Some(..) }
    std::string debug() const override;
    const Error* source() const noexcept override { return source_.get(); }

private:
    std::string context_;
    BoxError source_;
};

}  // namespace orv_kestro_runtime_api::client::interceptors
