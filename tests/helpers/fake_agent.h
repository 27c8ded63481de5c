// What the fake agent needs of its OS: fake_agent_posix.cpp and
// fake_agent_windows.cpp.
#pragma once

// The process's own id.
long long current_process_id();

// Starts taking the requests to stop that the tray sends (SIGTERM; WM_CLOSE
// to a window of the process's own). With `honour` false they are ignored.
void listen_for_stop_requests(bool honour);

// True once a request to stop has come and was honoured. Never waits.
bool stop_requested();
