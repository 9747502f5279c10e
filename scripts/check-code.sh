#!/usr/bin/env bash
# Checks of the source tree that neither the compiler nor the formatter makes: each check prints the
# offending lines and the script exits 1 when any check found something.
set -euo pipefail
cd "$(dirname "$0")/.."

failed=0
# report NAME: reads offending lines on standard input; prints them under NAME and marks the run failed.
report() {
        local lines
        lines=$(cat)
        [[ -z $lines ]] && return 0
        printf 'check-code: %s\n%s\n' "$1" "$lines" >&2
        failed=1
}

# Unwinding is done by owners and scope guards, never by a jump to a shared clean-up label. A goto
# may only leave nested loops (or a switch in a loop) forward, where break cannot, and then its label
# says so: it is named loop_exit or ends in _loop_exit.
check_goto_loop_exit() {
        report 'goto other than to a *loop_exit label' < <(
                grep -rnP --include='*.c' --include='*.cc' --include='*.h' '^(?:(?!//).)*\bgoto\b' src |
                        grep -vP '\bgoto\s+(?:\w+_)?loop_exit\s*;' || true)
}
check_goto_loop_exit

# Owner aliases (`using X = Owned<...>`) and macros are defined once in src/, where all their users
# see them: a name defined twice, or one owner under two names, is two spellings of one thing. A
# macro's alternatives in the #if branches of one file count once. Allowed: RUNNING_ON_VALGRIND,
# which each file including valgrind's header defines for the build without it.
check_single_definitions() {
        local allowed=' RUNNING_ON_VALGRIND '
        grep -rnE --include='*.cc' --include='*.h' \
                '^[[:space:]]*(using[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*=[[:space:]]*Owned<|#[[:space:]]*define[[:space:]]+[A-Za-z_])' \
                src | awk -v allowed="$allowed" '
                function add(key, unit) {
                        if (!((key, unit) in seen)) {
                                seen[key, unit] = 1
                                n[key]++
                        }
                        lines[key] = lines[key] $0 "\n"
                }
                {
                        text = $0
                        sub(/^[^:]*:[0-9]*:[[:space:]]*/, "", text)
                        file = $0
                        sub(/:.*/, "", file)
                        if (text ~ /^using/) {
                                name = text
                                sub(/^using[[:space:]]+/, "", name)
                                sub(/[^A-Za-z0-9_].*/, "", name)
                                owner = text
                                sub(/^[^=]*=[[:space:]]*/, "", owner)
                                sub(/;.*/, "", owner)
                                gsub(/[[:space:]]/, "", owner)
                                add("alias " name, NR)
                                add("owner " owner, NR)
                        } else {
                                name = text
                                sub(/^#[[:space:]]*define[[:space:]]+/, "", name)
                                sub(/[^A-Za-z0-9_].*/, "", name)
                                if (!index(allowed, " " name " "))
                                        add("macro " name, file)
                        }
                }
                END {
                        for (k in n)
                                if (n[k] > 1)
                                        printf "%s", lines[k]
                }' | sort -u
}

report "owner aliases and macros defined more than once in src/" < <(check_single_definitions)

# A layer includes no header of a layer above it: fundamental <- basic <- libvexmora (and its public
# headers in src/include) <- shared <- core. A name is looked for next to the includer first, as the
# compiler does.
check_layer_includes() {
        local dirs=(src/fundamental src/basic src/libvexmora src/include src/shared src/core)
        report 'a lower layer includes a header of a higher one' < <(
                { git grep -nE '^\s*#\s*include\s+"' -- "${dirs[@]}" || true; } |
                awk '
                function rank(path) {
                        if (path ~ /^src\/fundamental\//) return 0
                        if (path ~ /^src\/basic\//) return 1
                        if (path ~ /^src\/(libvexmora|include)\//) return 2
                        if (path ~ /^src\/shared\//) return 3
                        if (path ~ /^src\/core\//) return 4
                        return -1
                }
                FNR == NR {
                        present[$0] = 1
                        key = $0
                        if (!sub(/^src\/include\//, "", key))
                                sub(/.*\//, "", key)
                        if (!(key in layer) || rank($0) < layer[key]) {
                                layer[key] = rank($0)
                                owner[key] = $0
                        }
                        next
                }
                {
                        split($0, field, ":")
                        match($0, /"[^"]+"/)
                        name = substr($0, RSTART + 1, RLENGTH - 2)
                        dir = field[1]
                        sub(/\/[^\/]*$/, "", dir)
                        if (!((dir "/" name) in present) && (name in layer) && layer[name] > rank(field[1]))
                                print field[1] ":" field[2] ": includes " owner[name]
                }' <(git ls-files -- "${dirs[@]/%//*.h}") -)
}

check_layer_includes

# The folders of src/core reach each other, and the programs reach them, only through the headers each
# folder's README names after "Headers for the other folders:"; the rest of a folder, its *-internal.h
# headers above all, is its own. A name is looked for next to the includer first, as the compiler does.
check_core_folder_includes() {
        local folders=(records manager exec cgroup units load api) f
        report "an include of another src/core folder's own header (not on that folder's README list)" < <(
                {
                        for f in "${folders[@]}"; do
                                awk -v folder="$f" '
                                        /^Headers for the other folders:/ { on = 1 }
                                        on && /^[[:space:]]*$/ { on = 0 }
                                        on {
                                                while (match($0, /`[^`]+\.h`/)) {
                                                        print "allow " folder "/" substr($0, RSTART + 1, RLENGTH - 2)
                                                        $0 = substr($0, RSTART + RLENGTH)
                                                }
                                        }' "src/core/$f/README.md"
                        done
                        git ls-files -- 'src/core/*.h' 'src/programs/*.h' | sed 's/^/file /'
                        { git grep -nE '^\s*#\s*include\s+"' -- src/core src/programs || true; } | sed 's/^/include /'
                } | awk '
                $1 == "allow" { allow[$2] = 1; next }
                $1 == "file" {
                        present[$2] = 1
                        if ($2 ~ /^src\/core\/[^\/]+\/[^\/]+$/) {
                                n = split($2, part, "/")
                                folder[part[n]] = part[3]
                        }
                        next
                }
                {
                        line = substr($0, 9)
                        split(line, field, ":")
                        match(line, /"[^"]+"/)
                        name = substr(line, RSTART + 1, RLENGTH - 2)
                        dir = field[1]
                        sub(/\/[^\/]*$/, "", dir)
                        if ((dir "/" name) in present || !(name in folder))
                                next
                        own = field[1] ~ /^src\/core\/[^\/]+\// ? field[1] : ""
                        split(own, part, "/")
                        if (part[3] == folder[name])
                                next
                        if (name ~ /-(internal|private)\.h$/ || !((folder[name] "/" name) in allow))
                                print field[1] ":" field[2] ": includes src/core/" folder[name] "/" name
                }'
        )
}
check_core_folder_includes

# The floors of src/core: the records (lowest), then the execution, cgroup, unit-type, loading and bus folders
# and the core's own root side by side, then the engine in src/core/manager. No file includes a header of a
# floor above its own; the records take only the execution and cgroup context records from the floor above.
check_core_floors() {
        report "an include of a higher src/core floor's header" < <(
                {
                        git ls-files -- 'src/core/*.h' | sed 's/^/file /'
                        { git grep -nE '^\s*#\s*include\s+"' -- src/core || true; } | sed 's/^/include /'
                } | awk '
                function floor_of(path, part) {
                        split(path, part, "/")
                        if (part[4] == "") return 1
                        if (part[3] == "records") return 0
                        if (part[3] == "manager") return 2
                        return 1
                }
                $1 == "file" {
                        present[$2] = 1
                        n = split($2, part, "/")
                        if (!(part[n] in owner) || floor_of($2) < floor_of(owner[part[n]]))
                                owner[part[n]] = $2
                        next
                }
                {
                        line = substr($0, 9)
                        split(line, field, ":")
                        match(line, /"[^"]+"/)
                        name = substr(line, RSTART + 1, RLENGTH - 2)
                        dir = field[1]
                        sub(/\/[^\/]*$/, "", dir)
                        header = (dir "/" name) in present ? dir "/" name : owner[name]
                        if (header == "" || floor_of(header) <= floor_of(field[1]))
                                next
                        if (floor_of(field[1]) == 0 && (name == "exec-context.h" || name == "cgroup-context.h"))
                                next
                        print field[1] ":" field[2] ": includes " header
                }'
        )
}
check_core_floors

# Functional casts to builtin and fixed-width types (size_t(n)), which -Wold-style-cast lets through:
# such a type name right before "(", unless it follows "operator " (conversion operators), a word
# character, '.' or '<' (longer names, members, function types such as std::function<int(int)>), or is
# followed by "()" or "(*)" (value-initialization, abstract declarators such as char(*)[]).
check_functional_casts() {
        local types='u?int(8|16|32|64|ptr|max)_t|s?size_t|unsigned|signed|int|long|short|char(8|16|32)?_t|char|wchar_t|double|float|bool|off_t|pid_t|uid_t|gid_t|mode_t|dev_t|ino_t|time_t|socklen_t|usec_t|nsec_t'
        report "functional casts (use static_cast or reinterpret_cast)" \
                < <(grep -rnP --include='*.cc' --include='*.h' "(?<![\w.<])(?<!operator )($types)\((?!\**\))" src)
}
check_functional_casts

# In the manager and in PID 1 an abort is a kernel panic, and std::string and std::vector abort when memory
# runs out: text and arrays there are built with the checked builders (strextend, asprintf, OwnedStr,
# GREEDY_REALLOC), which answer -ENOMEM. A use that may abort says why on its line or the line before, in a
# comment holding "aborts on out-of-memory:".
check_no_aborting_containers() {
        report "std::string or std::vector in the manager or PID 1 (use the checked builders)" < <(
                { git grep -nE -B1 '\bstd::(string|vector)\b' -- 'src/core/*.cc' 'src/core/*.h' 'src/programs/init/*.cc' \
                        'src/programs/init/*.h' || true; } | awk '
                        /^--$/ { prev = ""; next }
                        {
                                if (match($0, /^[^:]*-[0-9]+-/)) { prev = $0; next }
                                if ($0 ~ /aborts on out-of-memory:/ || prev ~ /aborts on out-of-memory:/) { prev = $0; next }
                                print
                                prev = $0
                        }')
}
check_no_aborting_containers

exit $failed
