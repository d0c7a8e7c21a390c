# SPDX-License-Identifier: Apache-2.0
# The stages of CI as a graph: make -j runs every stage whose needs have
# passed, and --output-sync keeps each stage's lines together. The build
# inside a stage takes its compile jobs from the same slots (the `+` passes
# make's job server down to cmake --build), so that stages and compilers
# share one count. A failed stage stops new ones from starting; make waits
# for those running and then fails.
#   make -f .ci/stages.mk -j<slots> --output-sync=target LOGS=<folder> ci|test-all|<stage>
# Each stage's output is <folder>/<stage>.log; .ci/table prints the times.
# The test stages are ./test.sh --stage <name>, the command a developer
# runs to repeat one alone.

SHELL := /bin/bash
LOGS ?= build/ci
ARCHITECTURES := $(shell source scripts/architectures.sh && all_architectures)
HOST := $(firstword $(ARCHITECTURES))
CROSS := $(filter-out $(HOST),$(ARCHITECTURES))
TREES := $(ARCHITECTURES:%=trees-%)
stage = +@.ci/stage $@ $(LOGS) "$^" --

# Listed longest first: make starts ready stages in this order, among the
# stages it starts itself. The host's .deb comes early, and the stages
# that wait for it (the guests, the host's trees) next; a slot freed later
# may still go to a compiler inside a running stage first, since they
# share the job server.
TEST_STAGES := $(CROSS) asan tsan suite image container tidy thread-safety fuzz slurm format manifests
CI_STAGES := fresh-trixie fresh-bookworm guest-root-trixie guest-root-bookworm deb-$(HOST) guest-trixie guest-bookworm \
	trees-$(HOST) $(TEST_STAGES) $(CROSS:%=trees-%) unstable-compiler packaging-rpms packaging-cross packaging-host packaging-static release-twice fresh-upgrade

.PHONY: ci test-all $(CI_STAGES)
ci: $(CI_STAGES)
test-all: $(TEST_STAGES)

suite tidy thread-safety fuzz format manifests slurm:
	$(stage) ./test.sh --stage $@
# The sanitizers' and the emulated suites run their tests on two
# processors each, a pair of their own where the machine has enough: a
# test that loads the processors for a set time uses all it sees, and six
# suites on every processor took more processor time than the rest of CI.
# Two is what a small machine has, and the suite holds there; the suite
# stage and the fresh roots run on all of them.
PINNED := asan tsan $(CROSS)
$(PINNED):
	$(stage) env LOADGEN_TEST_PROCESSORS=$$(.ci/processor-pair $@ $(PINNED)) ./test.sh --stage $@

# Each architecture's package, RPM and static trees, compiled once: the
# three compile the same objects and link them apart, so ccache, with a
# cache of this run's own, hands the second and third the first one's.
# Nothing else compiles through it; the reproducibility checks compile
# from nothing.
export CCACHE_DIR := $(abspath $(LOGS))/ccache
export CCACHE_NOHASHDIR := 1
$(TREES):
	$(stage) env CMAKE_CXX_COMPILER_LAUNCHER=ccache scripts/release-trees.sh $(@:trees-%=%)
# The host's .deb first, which the guests wait for; its tree then needs
# only packing again among the others. The .deb is copied aside, since
# the packaging checks build it again in its place; the copy is a step of
# the stage, so that a failed one fails it.
HOST_DEB = $(abspath $(LOGS))/host-deb
trees-$(HOST): deb-$(HOST)
deb-$(HOST):
	$(stage) env CMAKE_CXX_COMPILER_LAUNCHER=ccache bash -c 'packaging/build.sh package && mkdir -p "$$1" && \
		cp "$$(source scripts/architectures.sh && source scripts/version.sh && package_file_of package $(HOST))" "$$1/loadgen.deb"' \
		deb $(HOST_DEB)

# The image packs the static trees; its tests run on the suite's tree.
# The trees-<arch> stages make the static trees, and the stages that pack
# them only use them (LOADGEN_STATIC_TREES, scripts/static-tree.sh): two
# builds at once in one tree would race.
image: $(TREES)
	$(stage) env LOADGEN_STATIC_TREES=made ./test.sh --stage $@
container: image suite
	$(stage) ./test.sh --stage $@

packaging-host packaging-static: trees-$(HOST)
	$(stage) env LOADGEN_STATIC_TREES=made packaging/check.sh $(@:packaging-%=%)
packaging-cross: $(CROSS:%=trees-%)
	$(stage) packaging/check.sh cross
packaging-rpms: $(TREES)
	$(stage) packaging/check.sh rpms
# The release packs every tree and makes the image again, which the
# image's tests must not have under them.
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

# The host's .deb on Debian 12 and 13 booted with systemd as init and
# cgroup v2 alone. The guests' roots are made (or taken from the cache)
# while the .deb builds.
guest-root-bookworm guest-root-trixie:
	$(stage) scripts/guest-machine.sh --roots $(@:guest-root-%=%)
guest-bookworm: guest-root-bookworm deb-$(HOST)
guest-trixie: guest-root-trixie deb-$(HOST)
guest-bookworm guest-trixie:
	$(stage) scripts/guest-machine.sh --deb $(HOST_DEB)/loadgen.deb $(@:guest-%=%)
