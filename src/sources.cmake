# The agent's library sources (paths relative to src/), for the main build and the fuzz build
# alike: a module added here is built, tested and fuzzed.
set(KESTRO_LIBRARY_SOURCES
    log.cpp
    json_limits.cpp
    config.cpp
    file_io.cpp
    request_target.cpp
    request_exchange.cpp
    server_api.cpp
    ip_reports.cpp
    stage_request.cpp
    managed_files.cpp
    command_runner.cpp
    remote_actions.cpp
    command_line.cpp
    status.cpp
    fingerprint.cpp
    path_resolver.cpp
    file_writer.cpp
    backup_settings.cpp
    backups.cpp
    backup_restore.cpp
    dry_run.cpp
    settings.cpp
    kestro-agent.cpp)
