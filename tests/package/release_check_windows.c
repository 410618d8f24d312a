// Windows-side help for the release check (scripts/check-windows-release.sh),
// which builds it with mingw-w64 and runs it under Wine:
//
//   release_check.exe running <image.exe>
//       Exits 0 when a process of that image name runs, 1 when none does
//       (Wine's own tasklist lists nothing).
//
//   release_check.exe wizard <installer.exe>
//       Walks the installer's wizard as a user who accepts every page (needs
//       a display): answers the language dialog, presses the default button
//       (Next, Install, Finish) once per page, and on the finish page reports
//       its check box. Prints "box: <text>|<checked or unchecked>" for it and
//       "exit: <code>" when the installer has ended; exits 0 when both were
//       seen, 1 when the installer ended without a check box, 3 when it took
//       longer than two minutes (the installer is then ended).
//
// A bad call exits 2.
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static void printUTF8(const wchar_t* prefix, const wchar_t* text) {
  wchar_t line[600];
  _snwprintf(line, 599, L"%ls%ls\n", prefix, text);
  line[599] = 0;
  char out[1800];
  int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, out, sizeof out, NULL, NULL);
  if (n > 1) fwrite(out, 1, (size_t)n - 1, stdout);
  fflush(stdout);
}

struct found {
  DWORD pid;
  HWND hwnd;
};

// The installer's visible top-level dialog (the language dialog or the
// wizard).
static BOOL CALLBACK topDialog(HWND hwnd, LPARAM lp) {
  struct found* f = (struct found*)lp;
  DWORD pid = 0;
  wchar_t cls[32];
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid != f->pid || !IsWindowVisible(hwnd) || !GetClassNameW(hwnd, cls, 32) || wcscmp(cls, L"#32770") != 0)
    return TRUE;
  f->hwnd = hwnd;
  return FALSE;
}

// The wizard's current page: a visible child dialog (the language dialog
// has none: it is its own page).
static BOOL CALLBACK pageDialog(HWND hwnd, LPARAM lp) {
  wchar_t cls[32];
  if (!IsWindowVisible(hwnd) || !GetClassNameW(hwnd, cls, 32) || wcscmp(cls, L"#32770") != 0) return TRUE;
  *(HWND*)lp = hwnd;
  return FALSE;
}

// A visible check box anywhere on the page.
static BOOL CALLBACK checkBox(HWND hwnd, LPARAM lp) {
  wchar_t cls[32];
  LONG type = GetWindowLongW(hwnd, GWL_STYLE) & BS_TYPEMASK;
  if (!IsWindowVisible(hwnd) || !GetClassNameW(hwnd, cls, 32) || _wcsicmp(cls, L"Button") != 0) return TRUE;
  if (type != BS_CHECKBOX && type != BS_AUTOCHECKBOX) return TRUE;
  *(HWND*)lp = hwnd;
  return FALSE;
}

static int running(const wchar_t* image) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "release_check: no process snapshot (%lu)\n", GetLastError());
    return 2;
  }
  PROCESSENTRY32W e;
  e.dwSize = sizeof e;
  int found = 0;
  for (BOOL more = Process32FirstW(snap, &e); more && !found; more = Process32NextW(snap, &e)) {
    found = _wcsicmp(e.szExeFile, image) == 0;
  }
  CloseHandle(snap);
  return found ? 0 : 1;
}

static int wizard(const wchar_t* installer) {
  wchar_t cmd[1024];
  _snwprintf(cmd, 1023, L"\"%ls\"", installer);
  cmd[1023] = 0;
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  if (!CreateProcessW(installer, cmd, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
    fprintf(stderr, "release_check: cannot start the installer (%lu)\n", GetLastError());
    return 2;
  }
  const ULONGLONG deadline = GetTickCount64() + 120000;
  HWND pressedOn = NULL;
  int sawBox = 0;
  // The wizard belongs to another process, so its state is looked at in
  // short rounds; each round ends early when the installer does.
  while (WaitForSingleObject(pi.hProcess, 100) == WAIT_TIMEOUT) {
    if (GetTickCount64() > deadline) {
      fprintf(stderr, "release_check: the wizard did not finish within two minutes\n");
      TerminateProcess(pi.hProcess, 1);
      return 3;
    }
    struct found f = {pi.dwProcessId, NULL};
    EnumWindows(topDialog, (LPARAM)&f);
    if (!f.hwnd) continue;
    HWND page = NULL;
    EnumChildWindows(f.hwnd, pageDialog, (LPARAM)&page);
    if (!page) page = f.hwnd;
    if (page == pressedOn) continue;  // still the page already answered
    HWND next = GetDlgItem(f.hwnd, IDOK);
    if (!next || !IsWindowVisible(next) || !IsWindowEnabled(next)) continue;  // busy installing
    HWND box = NULL;
    EnumChildWindows(page, checkBox, (LPARAM)&box);
    if (box) {
      wchar_t text[256] = L"";
      GetWindowTextW(box, text, 256);
      wchar_t line[300];
      _snwprintf(line, 299, L"%ls|%ls", text,
                 SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED ? L"checked" : L"unchecked");
      line[299] = 0;
      printUTF8(L"box: ", line);
      sawBox = 1;
    }
    pressedOn = page;
    PostMessageW(f.hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)next);
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  printf("exit: %lu\n", code);
  fflush(stdout);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return sawBox ? 0 : 1;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && wcscmp(argv[1], L"running") == 0) return running(argv[2]);
  if (argc == 3 && wcscmp(argv[1], L"wizard") == 0) return wizard(argv[2]);
  fprintf(stderr, "usage: release_check running <image.exe> | wizard <installer.exe>\n");
  return 2;
}
