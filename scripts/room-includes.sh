#!/bin/sh
# The rooms of src/ and the rooms each one includes, from the '#include "..."' lines of its .h
# and .cpp: what the picture in HACKING.md must show. Ends with status 1, naming the rooms,
# when two rooms include each other by any road.
set -eu
cd "$(dirname "$0")/../src"
edges=$(grep -H '^#include "' ./*.h ./*.cpp |
    sed 's|^\./\([^.:]*\)\.[ch]p*:#include "\([^".]*\)\..*|\1 \2|' |
    awk '$1 != $2' | sort -u)
echo "$edges" | awk '{ to[$1] = to[$1] " " $2 } END { for (r in to) print r " ->" to[r] }' | sort
# A room that reaches itself through the includes is in a circle.
echo "$edges" | awk '
    { next_[$1] = next_[$1] " " $2; rooms[$1] = 1; rooms[$2] = 1 }
    END {
        bad = 0
        for (start in rooms) {
            delete seen; n = split(next_[start], queue, " "); head = 1
            while (head <= n) {
                r = queue[head++]
                if (r == start) { print "circle through " start; bad = 1; break }
                if (r in seen) continue
                seen[r] = 1
                m = split(next_[r], more, " ")
                for (i = 1; i <= m; i++) queue[++n] = more[i]
            }
        }
        exit bad
    }'
