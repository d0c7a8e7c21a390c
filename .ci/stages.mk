# SPDX-License-Identifier: Apache-2.0
# The stages of CI as a graph: make -j runs every stage whose needs have
# passed, as many at once as its job slots allow, and --output-sync keeps
# each stage's lines together. The build inside a stage takes its compile
# jobs from the same slots (the `+` passes make's job server down to
# cmake --build), so the machine runs about as many compilers as it has
# processors however many stages are running. A failed stage stops new
# ones from starting; make waits for those running and then fails.
#   make -f .ci/stages.mk -j"$(nproc)" --output-sync=target LOGS=<folder> ci|test-all|<stage>
# Each stage's output is <folder>/<stage>.log; .ci/table prints the times.
# The test stages are ./test.sh --stage <name>, the command a developer
# runs to repeat one alone.

SHELL := /bin/bash
LOGS ?= build/ci
CROSS := $(shell source scripts/architectures.sh && cross_architectures)
stage = +@.ci/stage $@ $(LOGS) "$^" --

# Listed longest chain first: make starts ready stages in this order.
TEST_STAGES := image $(CROSS) asan tsan suite container tidy format fuzz manifests
CI_STAGES := fresh-bookworm fresh-trixie fresh-upgrade packaging-rpms packaging-cross $(TEST_STAGES) \
	packaging-host packaging-static release-twice unstable-compiler

.PHONY: ci test-all $(CI_STAGES)
ci: $(CI_STAGES)
test-all: $(TEST_STAGES)

format tidy suite asan tsan fuzz $(CROSS) image manifests:
	$(stage) ./test.sh --stage $@
# The image's tests run on the suite's tree with the image built.
container: image suite
	$(stage) ./test.sh --stage $@

packaging-host packaging-cross packaging-rpms:
	$(stage) packaging/check.sh $(@:packaging-%=%)
# The static program is the image's own tree (scripts/static-tree.sh).
packaging-static: image
	$(stage) packaging/check.sh static
# The release packs the trees the stages above built and makes the image
# again, which the image's tests must not have under them.
release-twice: packaging-host packaging-cross packaging-rpms packaging-static image container
	$(stage) packaging/release-check.sh

# README's commands on fresh Debian 12 and 13 roots; then Debian 12's
# .deb on Debian 13, a user who upgrades and keeps the package.
FRESH_DEBS = $(abspath $(LOGS))/fresh-debs
fresh-bookworm fresh-trixie:
	$(stage) env LOADGEN_FRESH_DEBS=$(FRESH_DEBS) scripts/fresh-machine.sh $(@:fresh-%=%)
fresh-upgrade: fresh-bookworm
	$(stage) env LOADGEN_FRESH_DEBS=$(FRESH_DEBS) scripts/fresh-machine.sh --upgrade bookworm trixie
unstable-compiler:
	$(stage) scripts/unstable-compiler.sh
