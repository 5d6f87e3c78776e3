# Sourced by scripts/demo.sh and scripts/soak.sh: the stand-in programs they put on the agent's
# PATH, written the one way (the C++ tests write theirs through tests/support/harness.h).

# Writes the executable shell script DIR/NAME: "#!/bin/sh", then the body read from standard
# input.
fake_tool() {  # dir name < body
    { echo '#!/bin/sh'; cat; } >"$1/$2"
    chmod 0755 "$1/$2"
}
