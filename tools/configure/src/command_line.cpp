// The thin layer over CLI11: the definition becomes a CLI11 app, and the rules CLI11 does not know
// (empty command line, lone subcommand, subcommand only as the first word, required-unless, a second
// occurrence of an option, strict numbers, UTF-8) are enforced here. CLI11 stays inside this file.
#include <CLI/CLI.hpp>

#include "configure/command_line.hpp"
#include "configure/exe_name.hpp"
#include "configure/validators.hpp"

namespace configure {
namespace {

// Hidden options live in a group of their own that help leaves out. (CLI11's own hiding, the empty
// group, also blanks the option's name in every error message.)
constexpr const char* kHiddenGroup = "Hidden";

// Filters help by group name, so it depends on define() putting options that are not shown into
// exactly this group. They still parse normally.
class HidingFormatter final : public CLI::Formatter {
public:
    std::string make_group(std::string group, bool is_positional,
                           std::vector<const CLI::Option*> opts) const override {
        if (group == kHiddenGroup) return {};
        return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts));
    }
};

// The name used in error messages. The long form wins; the short one is the fallback for options
// such as -a and -p.
std::string option_label(const OptionDef& o) {
    return o.long_name.empty() ? std::string("-") + o.short_name : "--" + o.long_name;
}

// Builds the comma-separated name list CLI11 expects: "-a" for a short name, "--region" for a long
// one, "-x,--name" if a definition has both.
std::string cli11_name(const OptionDef& o) {
    std::string name;
    if (o.short_name) name = std::string("-") + o.short_name;
    if (!o.long_name.empty()) name += (name.empty() ? "--" : ",--") + o.long_name;
    return name;
}

// Translates a ValueCheck into a CLI11 validator, where an empty string means accepted and other
// text is the error. The validators could rewrite v through the reference but leave it alone, so
// the stored value is what the user typed. The parsed form in r is dropped; just success or
// failure matters here.
CLI::Validator value_check(const OptionDef& o) {
    switch (o.check) {
        case ValueCheck::HsmAddress:
            return CLI::Validator(
                [](std::string& v) {
                    auto r = parse_hsm_address(v);
                    return r ? std::string() : r.error();
                },
                "");
        case ValueCheck::ClusterId:
            return CLI::Validator(
                [](std::string& v) {
                    auto r = parse_cluster_id(v);
                    return r ? std::string() : r.error();
                },
                "");
        case ValueCheck::Timeout:
            return CLI::Validator(
                [](std::string& v) {
                    auto r = parse_timeout(v);
                    return r ? std::string() : r.error();
                },
                "");
        case ValueCheck::U32:
            return CLI::Validator(
                [](std::string& v) {
                    auto r = parse_u32(v);
                    return r ? std::string() : r.error();
                },
                "");
        case ValueCheck::PossibleValues: {
            // Copied so that the validator owns its list and does not refer back to the OptionDef.
            auto possible = o.possible_values;
            std::string desc = "{";
            for (std::size_t i = 0; i < possible.size(); ++i) desc += (i ? "," : "") + possible[i];
            desc += "}";
            return CLI::Validator(
                [possible](std::string& v) {
                    for (const auto& p : possible)
                        if (v == p) return std::string();
                    std::string list;
                    for (const auto& p : possible) list += (list.empty() ? "" : ", ") + p;
                    // For "--log-type foo" this part reads: 'foo' is not one of the possible
                    // values [term, file].
                    return "'" + v + "' is not one of the possible values [" + list + "]";
                },
                desc);
        }
        case ValueCheck::None:
            break;
    }
    return CLI::Validator([](std::string&) { return std::string(); }, "");
}

// One CLI11 app (top level or subcommand) with the occurrence counts of its options.
struct Scope {
    // The callbacks made in define() hold a reference to the Scope, so it must not move or be
    // destroyed between define() and the end of the parse. CLI11 owns the Option pointers.
    // occurrences and values are filled for options with values; switches are counted by CLI11
    // itself.
    const CommandDef* def = nullptr;
    CLI::App* app = nullptr;
    std::map<std::string, CLI::Option*> options;
    std::map<std::string, int> occurrences;
    std::map<std::string, std::vector<std::string>> values;
};

// Works in two passes: first every option is created, then conflicts and dependencies are linked.
// A single pass would fail, because proxy-type requires proxies, which comes after it in the
// table.
void define(Scope& scope) {
    CLI::App& app = *scope.app;
    for (const auto& o : scope.def->options) {
        CLI::Option* opt = nullptr;
        if (o.values == ValueCount::Switch) {
            opt = app.add_flag(cli11_name(o));
            opt->disable_flag_override();
        } else {
            // The callback runs once per occurrence, so a repeated option can be refused even when it
            // takes several values.
            std::string id = o.id;
            const bool comma_split = o.values == ValueCount::OneOrTwoCommaSplit;
            std::string label = option_label(o);
            opt = app.add_option_function<std::vector<std::string>>(
                cli11_name(o), [&scope, id, comma_split, label](const std::vector<std::string>& v) {
                    // CLI11's own count is no help for repeats here: with trigger_on_parse() it
                    // drops the earlier results when the option appears again. Hence the separate
                    // counter and value list.
                    scope.occurrences[id]++;
                    auto& all = scope.values[id];
                    if (!comma_split) {
                        all.insert(all.end(), v.begin(), v.end());
                        return;
                    }
                    // Every ',' splits, so empty items are kept (and refused later as items);
                    // the limit of two counts the items, not the words.
                    std::vector<std::string> items;
                    for (const auto& word : v) {
                        std::size_t start = 0;
                        for (;;) {
                            std::size_t comma = word.find(',', start);
                            // For "A=x,B=y" the comma is at 3, giving "A=x"; start becomes 4, no
                            // further comma is found, and substr() clamps the huge length to the
                            // rest, "B=y". "A=x," gives "A=x" and an empty item.
                            items.push_back(word.substr(start, comma - start));
                            if (comma == std::string::npos) break;
                            start = comma + 1;
                        }
                    }
                    // Needed beside expected(1, 2), which counts words: "a,b" followed by "c" is
                    // two words but three items. The exception is a CLI::ParseError, so it ends up
                    // as an ordinary usage error in parse_command_line().
                    if (items.size() > 2) throw CLI::ArgumentMismatch::AtMost(label, 2, items.size());
                    all.insert(all.end(), items.begin(), items.end());
                });
            opt->trigger_on_parse();
            switch (o.values) {
                case ValueCount::One:
                    opt->expected(1);
                    break;
                // A finite maximum keeps CLI11 from reading "[a,b]" as a list literal: every word
                // after the option is one value, checked as typed.
                case ValueCount::OneOrMore:
                    opt->expected(1, 1 << 20);
                    break;
                case ValueCount::OneOrTwoCommaSplit:
                    opt->expected(1, 2);  // split at ',' in the callback
                    break;
                case ValueCount::Switch:
                    break;
            }
            opt->allow_extra_args(false);
            if (!o.value_name.empty()) opt->type_name(o.value_name);
            // The check is applied to each word before the callback runs, so refused words never
            // reach scope.values.
            if (o.check != ValueCheck::None) opt->check(value_check(o));
        }
        opt->description(o.help);
        opt->group(o.shown ? "Options" : kHiddenGroup);
        scope.options[o.id] = opt;
    }
    for (const auto& o : scope.def->options) {
        // at() throws if a table names an id that this command does not define, so a wrong id in a
        // table shows up as soon as the command is parsed.
        for (const auto& other : o.conflicts) scope.options[o.id]->excludes(scope.options.at(other));
        for (const auto& other : o.requires_) scope.options[o.id]->needs(scope.options.at(other));
    }
}

std::string help_text(const CLI::App& app) { return app.help(); }

}  // namespace

// nullptr means the option was not given. A switch that was given yields a pointer to an empty
// vector, so test the pointer for presence before looking at the content.
const std::vector<std::string>* ParseResult::values(std::string_view id) const {
    auto it = given.find(std::string(id));
    return it == given.end() ? nullptr : &it->second;
}

// Ends in one of three ways: a result, help text in out with exit code 0, or text in err with exit
// code 2. args[0] is the program name and is skipped. The checks before app.parse() deal with
// input CLI11 would accept or treat differently; those after it need to know which scope was
// selected and what was given.
ParseOutcome parse_command_line(const CommandDef& command, const std::vector<std::string>& args) {
    CLI::App app(command.about, command.name);
    app.formatter(std::make_shared<HidingFormatter>());
    Scope top{&command, &app, {}, {}, {}};
    define(top);
    std::vector<Scope> subs;
    subs.reserve(command.subcommands.size());
    for (const auto& sub_def : command.subcommands) {
        CLI::App* sub = app.add_subcommand(sub_def.name, sub_def.about);
        sub->group("");  // recognised when typed, never listed
        subs.push_back(Scope{&sub_def, sub, {}, {}, {}});
    }
    // Runs after the vector is complete, because define() stores references to its elements and a
    // later reallocation would leave them dangling.
    for (auto& s : subs) define(s);

    ParseOutcome outcome;
    auto usage = [&](const std::string& message, const CLI::App& scope_app) {
        outcome.exit_code = 2;
        outcome.err = "error: " + message + "\n\nFor more information, try '--help'.\n";
        (void)scope_app;
        return outcome;
    };

    // Comes first, so that words quoted in the error messages below have already passed this test.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (!is_valid_utf8(args[i])) return usage("invalid UTF-8 was detected in one or more arguments", app);

    // An empty command line, or a subcommand with nothing after it, asks for help, as an error.
    if (args.size() <= 1) {
        outcome.exit_code = 2;
        outcome.err = help_text(app);
        return outcome;
    }
    // Applies just when the subcommand is the sole word; its own help is printed rather than the
    // top-level one.
    for (auto& s : subs)
        if (args.size() == 2 && args[1] == s.def->name) {
            outcome.exit_code = 2;
            outcome.err = help_text(*s.app);
            return outcome;
        }

    // A switch takes no value, not even one joined by '=' (the parser itself lets "--switch=true"
    // and "--switch=" through).
    const CommandDef* scope_def = &command;
    // The first word decides which table applies. That agrees with the later rule that a
    // subcommand is accepted in first position only.
    for (const auto& s : subs)
        if (args[1] == s.def->name) scope_def = s.def;
    for (std::size_t i = scope_def == &command ? 1 : 2; i < args.size(); ++i) {
        const std::string& word = args[i];
        const auto eq = word.find('=');
        if (word.rfind("--", 0) != 0 || eq == std::string::npos) continue;
        // eq is at least 2 here because the word starts with "--", so eq - 2 cannot wrap around.
        // "--enable-certificate-storage=true" looks up "enable-certificate-storage" and reports
        // the unexpected value 'true'.
        const OptionDef* o = scope_def->find(std::string_view(word).substr(2, eq - 2));
        if (o && o->values == ValueCount::Switch && o->long_name == word.substr(2, eq - 2))
            return usage("unexpected value '" + word.substr(eq + 1) + "' for '--" + o->long_name +
                             "' found; no more were expected",
                         app);
    }

    // CLI11 takes its vector from the back, so the words go in reversed and without the program
    // name: {"exe", "-a", "x"} becomes {"x", "-a"}.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so its handler has to stand first; otherwise a
        // request for help would be reported as an error with code 2.
        outcome.exit_code = 0;
        const CLI::App* shown = &app;
        for (auto& s : subs)
            if (s.app->parsed()) shown = s.app;
        outcome.out = help_text(*shown);
        return outcome;
    } catch (const CLI::ParseError& e) {
        return usage(e.what(), app);
    }

    Scope* selected = &top;
    for (auto& s : subs)
        if (s.app->parsed()) selected = &s;
    // CLI11 also recognises a subcommand after top-level options, as in "--region x add-cluster";
    // this turns that form away.
    if (selected != &top && args[1] != selected->def->name)
        return usage("unexpected argument '" + selected->def->name + "' found", app);

    for (const auto& o : selected->def->options) {
        CLI::Option* opt = selected->options.at(o.id);
        // "-a x y" is one occurrence with two values and passes; "-a x -a y" is two and is
        // refused. Switches have no callback, so their count comes from CLI11.
        int times =
            o.values == ValueCount::Switch ? static_cast<int>(opt->count()) : selected->occurrences[o.id];
        if (times > 1)
            return usage("the argument '" + option_label(o) + "' cannot be used multiple times", app);
    }

    ParseResult result;
    if (selected != &top) result.subcommand = selected->def->name;
    // Only options that were typed get an entry. Values come from the scope and not from CLI11,
    // because the scope has them after splitting at commas.
    for (const auto& o : selected->def->options) {
        CLI::Option* opt = selected->options.at(o.id);
        if (opt->count() == 0) continue;
        result.given[o.id] =
            o.values == ValueCount::Switch ? std::vector<std::string>{} : selected->values[o.id];
    }

    const CommandDef& def = *selected->def;
    if (!def.required_option.empty() && !result.has(def.required_option)) {
        bool exempt = false;
        // One exempting option is enough. For add-cluster, -a stands in for the cluster id; at the
        // top level the list was collected by build_command().
        for (const auto& id : def.required_unless_any) exempt = exempt || result.has(id);
        if (!exempt) {
            const OptionDef* req = def.find(def.required_option);
            std::string label = option_label(*req) + " <" + req->value_name + ">";
            return usage("the following required arguments were not provided:\n  " + label, app);
        }
    }
    outcome.result = std::move(result);
    return outcome;
}

// No value means -a was absent. When it was given, the list has at least one entry, since the
// option expects one or more values.
std::optional<std::vector<std::string>> get_addresses(const ParseResult& parsed) {
    if (const auto* v = parsed.values("address")) return *v;
    return std::nullopt;
}

// Without -p the path comes from default_path().
std::string get_config_path(const ParseResult& parsed) {
    if (const auto* v = parsed.values("path"); v && !v->empty()) return v->front();
    return default_path();
}

std::optional<std::string> get_proxy_type(const ParseResult& parsed) {
    return get_optional_value(parsed, "proxy-type");
}

// Returns the first value. A missing option and a switch that was given both yield no value, so
// use has() or get_switch_pair() for switches.
std::optional<std::string> get_optional_value(const ParseResult& parsed, std::string_view id) {
    if (const auto* v = parsed.values(id); v && !v->empty()) return v->front();
    return std::nullopt;
}

// Three outcomes: an empty optional inside a successful result when the option is absent, the
// parsed map, or an ArgumentError. Callers must check for the error before testing the optional.
std::expected<std::optional<provider_config::TextMap>, ArgumentError> get_key_wrap_mapping(
    const ParseResult& parsed) {
    const auto* v = parsed.values("aes-key-wrap-mapping");
    if (!v) return std::nullopt;
    auto map = parse_aes_key_wrap_mapping(*v);
    if (!map) return std::unexpected(ArgumentError(map.error()));
    return std::optional<provider_config::TextMap>(std::move(*map));
}

// Same three outcomes as get_key_wrap_mapping(). Malformed entries surface here and not in
// parse_command_line(), so a successful parse does not mean the proxies are valid.
std::expected<std::optional<std::vector<provider_config::ProxyEntry>>, ArgumentError> get_proxies(
    const ParseResult& parsed) {
    const auto* v = parsed.values("proxies");
    if (!v) return std::nullopt;
    auto list = parse_proxies(*v);
    if (!list) return std::unexpected(ArgumentError(list.error()));
    return std::optional<std::vector<provider_config::ProxyEntry>>(std::move(*list));
}

// The order of the ids sets the meaning: the first maps to true, the second to false, so passing
// the disabling switch first inverts the result. If both were present the first would win, but
// options that exclude each other never arrive together.
std::optional<bool> get_switch_pair(const ParseResult& parsed, std::string_view first,
                                    std::string_view second) {
    if (parsed.has(first)) return true;
    if (parsed.has(second)) return false;
    return std::nullopt;
}

}  // namespace configure
