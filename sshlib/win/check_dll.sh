#!/usr/bin/env bash
# Checks a built TsAdapter\libssh2.dll: every entry point the adaptor binds is exported (the extra channel
# read among them), and the import table names Windows system DLLs only.
#   sshlib/win/check_dll.sh PATH/libssh2.dll
set -euo pipefail
dll=${1:?usage: sshlib/win/check_dll.sh libssh2.dll}
objdump=x86_64-w64-mingw32-objdump
dump=$("$objdump" -p "$dll")

# The adaptor binds these 30 by name, in this order.
names=(
  libssh2_init libssh2_exit libssh2_session_init_ex libssh2_session_abstract libssh2_session_handshake
  libssh2_keepalive_config libssh2_session_method_pref libssh2_session_supported_algs libssh2_free
  libssh2_session_methods libssh2_session_set_blocking libssh2_session_last_error libssh2_channel_free
  libssh2_session_disconnect_ex libssh2_session_free libssh2_hostkey_hash libssh2_userauth_list
  libssh2_userauth_password_ex libssh2_userauth_keyboard_interactive_ex libssh2_channel_write_ex
  libssh2_channel_read_ex_for_cbm libssh2_channel_eof libssh2_channel_direct_tcpip_ex
  libssh2_channel_send_eof libssh2_channel_wait_eof libssh2_channel_close libssh2_channel_wait_closed
  libssh2_session_block_directions libssh2_keepalive_send libssh2_session_set_timeout
)
# The system DLLs a Windows x64 installation always has (compared without case).
system_dlls=" kernel32.dll msvcrt.dll ws2_32.dll advapi32.dll user32.dll crypt32.dll gdi32.dll bcrypt.dll "

exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | awk '/^[[:space:]]*\[ *[0-9]+\]/{print $NF}')
fail=0
found=0
for n in "${names[@]}"; do
  if grep -qx "$n" <<<"$exports"; then found=$((found + 1)); else echo "not exported: $n"; fail=1; fi
done
echo "exported: $found of ${#names[@]} entry points ($(grep -c . <<<"$exports") names in all)"
others=$(grep -v '^libssh2_' <<<"$exports" || true)
if [[ -n $others ]]; then echo "exports beyond the library's own: $(head -5 <<<"$others" | tr '\n' ' ')"; fail=1; fi

imports=$(awk '/DLL Name:/{print $3}' <<<"$dump")
for d in $imports; do
  low=${d,,}
  if [[ $system_dlls == *" $low "* ]]; then echo "imports: $d"; else echo "imports a non-system DLL: $d"; fail=1; fi
done
[[ $fail == 0 ]] && echo "libssh2.dll: exports and imports as required"
exit $fail
