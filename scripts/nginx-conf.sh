#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes PREFIX/nginx.conf for an nginx that runs in a folder of its own, as
# the tests, the package test and the benchmark start it: the caller's http
# block (its settings and server blocks) from standard input, around it
# everything nginx would otherwise take from its compiled-in paths under
# /var and /run, so that it neither needs root nor meets another nginx.
#
#   nginx-conf.sh PREFIX [WORKERS [CONNECTIONS]] <HTTP_BLOCK
#       one worker and 64 connections each by default; start the server with
#       nginx -p PREFIX -c PREFIX/nginx.conf -g 'daemon off;'
set -euo pipefail
# shellcheck source=usage.sh
. "$(dirname "$0")/usage.sh"
prefix=${1:-}
workers=${2:-1}
connections=${3:-64}
[[ -n $prefix && $workers =~ ^[0-9]+$ && $connections =~ ^[0-9]+$ ]] || {
  print_usage "$0"
  exit 2
}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
{
  echo "worker_processes $workers;"
  # A worker holds a descriptor per connection and one per file it serves:
  # more connections than the usual 1024 descriptors need a higher limit.
  if [ "$connections" -gt 512 ]; then
    echo "worker_rlimit_nofile $((2 * connections));"
  fi
  cat <<CONF
error_log $prefix/error.log;
pid $prefix/nginx.pid;
events { worker_connections $connections; }
http {
  access_log off;
  client_body_temp_path $prefix/body;
  proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi;
  uwsgi_temp_path $prefix/uwsgi;
  scgi_temp_path $prefix/scgi;
CONF
  sed 's/^/  /'
  echo "}"
} >"$prefix/nginx.conf"
